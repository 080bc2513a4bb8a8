#!/bin/sh
# Makes the small builds' C library and compiler runtime for one core, from
# Debian's own sources: musl (Debian's source package, fetched and checked by
# apt through package lists of this script's own) and, for MIPS, libgcc's
# soft-float and 64-bit integer helpers (from gcc-12-source): Debian's MIPS
# C libraries and libgcc are hard-float, and a single FP instruction is
# SIGILL on a router whose kernel has no FPU emulator. Other cores take the
# cross compiler's own libgcc, whose ABI is theirs.
#
#   make-libc.sh TRIPLE DEST SOURCES CFLAGS...
#
# TRIPLE is the Debian cross compiler's (mips-linux-gnu); CFLAGS choose the
# core (for MIPS they include -msoft-float). DEST gets include/, lib/
# (crt1.o, crti.o, crtn.o, libc.a and libruntime.a) and .complete when
# whole; a DEST that is complete is left as it is. SOURCES keeps musl's
# source package for every build that shares it.
set -eu

triple=$1 dest=$2 sources=$3
shift 3
cflags="$*"
[ -e "$dest/.complete" ] && exit 0

work="$dest.work"
rm -rf "$dest" "$work"
mkdir -p "$work/src" "$sources"
# What the steps say goes to a log, shown when one of them fails.
log="$dest.log"
: >"$log"
trap '[ -e "$dest/.complete" ] || { tail -n 30 "$log" >&2; echo "make-libc.sh: failed; the whole log: $log" >&2; }' EXIT

# musl's source package, fetched once for all the builds beside each other
# (SOURCES); the lock lets builds that run side by side wait for the one
# fetching.
fetch_musl() {
  rm -rf "$sources"
  mkdir -p "$sources/apt/lists/partial" "$sources/apt/cache/archives/partial" "$sources/apt/sources"
  # The host's own Debian archive, for sources.
  if [ -e /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$sources/apt/sources/debian.sources"
  fi
  if [ -e /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$sources/apt/sources/debian.list"
  fi
  apt_options="-o Dir::State::Lists=$sources/apt/lists -o Dir::Cache=$sources/apt/cache -o Dir::State::status=/dev/null
    -o APT::Sandbox::User=root -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$sources/apt/sources"
  # shellcheck disable=SC2086
  apt-get $apt_options update -qq >>"$log" 2>&1
  # apt checks the files against the archive's signed index; dpkg-source
  # cannot check upstream's own signature (no key here) and says so.
  # shellcheck disable=SC2086
  (cd "$sources" && apt-get $apt_options source --download-only -qq musl) >>"$log" 2>&1
  rm -rf "$sources/apt"
  touch "$sources/.complete"
}

# libgcc's helpers for a soft-float MIPS core: soft-fp for single and double
# precision (long double is double on o32), the 64-bit integer ones from
# libgcc2.c.
make_soft_float_helpers() {
  gcc_tar=$(ls /usr/src/gcc-12/gcc-*.tar.xz)
  cd "$work"
  tar -xJf "$gcc_tar" --wildcards --strip-components=1 \
    '*/libgcc/soft-fp/*' '*/libgcc/config/mips/sfp-machine.h' '*/libgcc/libgcc2.[ch]' '*/include/longlong.h'
  mkdir -p config objects
  # What libgcc2.c takes from GCC's build: the word size, and nothing else.
  for header in tconfig.h coretypes.h libgcc_tm.h; do : >"config/$header"; done
  printf '#include <stddef.h>\n' >config/tsystem.h
  printf '#define MIN_UNITS_PER_WORD 4\n#define LIBGCC2_UNITS_PER_WORD 4\n' >config/tm.h
  helpers_cflags="$cflags -O2 -ffreestanding -nostdinc -isystem $("$triple-gcc" -print-file-name=include)
    -Iconfig -Ilibgcc -Iinclude -Ilibgcc/config/mips -DIN_LIBGCC2 -fbuilding-libgcc -fno-stack-protector
    -fvisibility=hidden -w"
  for source in libgcc/soft-fp/*sf*.c libgcc/soft-fp/*df*.c; do
    case $source in *tf*|*hf*|*xf*|*ti*) continue ;; esac
    # shellcheck disable=SC2086
    "$triple-gcc" $helpers_cflags -c "$source" -o "objects/$(basename "$source" .c).o"
  done
  for helper in udivdi3 divdi3 umoddi3 moddi3 udivmoddi4 ashldi3 ashrdi3 lshrdi3 muldi3 \
      clzsi2 ctzsi2 clzdi2 ctzdi2 ffssi2 ffsdi2 popcountsi2 popcountdi2 paritysi2 paritydi2 bswapsi2 bswapdi2 \
      cmpdi2 ucmpdi2; do
    # shellcheck disable=SC2086
    "$triple-gcc" $helpers_cflags -DL_$helper -c libgcc/libgcc2.c -o "objects/_$helper.o"
  done
  "$triple-ar" rcs "$1" objects/*.o
}

exec 9>"$sources.lock"
flock 9
[ -e "$sources/.complete" ] || fetch_musl
(cd "$work/src" && dpkg-source -x "$sources"/musl_*.dsc musl) >>"$log" 2>&1
flock -u 9

cd "$work/src/musl"
./configure --target="$triple" --prefix="$dest" --disable-shared \
  CC="$triple-gcc" CFLAGS="$cflags -Os" >>"$log" 2>&1
make -s -j"$(nproc)" >>"$log" 2>&1
make -s install >>"$log" 2>&1

# shellcheck disable=SC2086
case $triple in
  mips*) make_soft_float_helpers "$dest/lib/libruntime.a" ;;
  *) cp "$("$triple-gcc" $cflags -print-libgcc-file-name)" "$dest/lib/libruntime.a" ;;
esac

cd /
rm -rf "$work"
touch "$dest/.complete"
