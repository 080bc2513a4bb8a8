"""A labgrid coordinator's places, stood in for where no coordinator can
run (Debian 12's labgrid has none): labgrid's own RemotePlace code asks
this in place of a coordinator's session, and expands a place into the
resources it holds as it would for a coordinator's answer.

  coordinator.py PLACES.json SCRIPT [ARG ...]    runs SCRIPT with the places
  coordinator.py PLACES.json -m MODULE [ARG ...]  runs MODULE (pytest, say)

PLACES.json: {"PLACE": {"acquired": true, "resources": {"NAME": {"cls":
"NetworkSerialPort", "params": {"host": ..., "port": ...}, "avail": true}}}};
a missing file is a coordinator that cannot be reached, and so is any
address but the one it answers at: JIXIN_COORDINATOR_AT, else labgrid's
default."""

import asyncio
import json
import os
import runpy
import sys
import types
from pathlib import Path


class UserError(Exception):
    """labgrid's client error, in the words its client uses."""


class Session:
    """What labgrid's RemotePlaceManager asks of a coordinator's session:
    a place by name, and the resources of a place this user holds."""

    def __init__(self, places: dict) -> None:
        self.places = places
        self.loop = asyncio.new_event_loop()

    def get_place(self, name: str) -> str:
        if name not in self.places:
            raise UserError(f"place pattern {name} matches nothing")
        return name

    def get_target_resources(self, place: str) -> dict:
        from labgrid.remote.common import ResourceEntry
        if not self.places[place].get("acquired"):
            raise UserError(f"place {place} is not acquired")
        return {name: ResourceEntry(dict(entry)) for name, entry in self.places[place]["resources"].items()}


DEFAULT_ADDRESS = "ws://127.0.0.1:20408/ws"    # labgrid 0.4.1's, where nothing names one


def install(places_file: Path) -> None:
    """Makes labgrid's RemotePlace ask the places in `places_file`."""
    def start_session(url, realm, extra):
        if not places_file.exists() or url != os.environ.get("JIXIN_COORDINATOR_AT", DEFAULT_ADDRESS):
            raise ConnectionRefusedError(f"connection to {url} refused")
        return Session(json.loads(places_file.read_text()))
    client = types.ModuleType("labgrid.remote.client")
    client.start_session = start_session    # type: ignore[attr-defined]
    client.UserError = UserError            # type: ignore[attr-defined]
    sys.modules["labgrid.remote.client"] = client


def forget_sessions() -> None:
    """A new process's labgrid: its RemotePlace manager has no session yet."""
    from labgrid.resource.common import ResourceManager
    from labgrid.resource.remote import RemotePlaceManager
    ResourceManager.instances.pop(RemotePlaceManager, None)


if __name__ == "__main__":
    install(Path(sys.argv[1]))
    if sys.argv[2] == "-m":
        sys.argv = sys.argv[3:]
        runpy.run_module(sys.argv[0], run_name="__main__", alter_sys=True)
    else:
        sys.argv = sys.argv[2:]
        runpy.run_path(sys.argv[0], run_name="__main__")
