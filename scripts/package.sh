#!/usr/bin/env bash
# Builds the Debian packages from an optimised build without the tests:
#   quillsum_<version>_<arch>.deb           the tool and its guide
#   quillsum-stand-in_<version>_<arch>.deb  the platform stand-in, for
#                                           rehearsing a run
# The version is the CMake project's; each package's Depends is worked out
# from the shared libraries its binary links. Installs first what packaging
# needs and is missing (as setup.sh's "package" group); needs no root after.
#
# Usage: scripts/package.sh [BUILD_DIR]   (default build/package)
# The packages are left in BUILD_DIR; their paths are printed, one a line.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package}

bash scripts/setup.sh package
# Debian's hardening flags, as a Debian package of it would be built with:
# fortified libc calls, stack protector, full RELRO and immediate binding.
# (Without -g: CPack strips the binaries anyway.)
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1" | sed 's/^-g //; s/ -g / /'; }
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DQUILLSUM_STAND_IN=ON \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
# Old packages of another version must not be mistaken for these.
rm -f -- "$dir"/quillsum_*.deb "$dir"/quillsum-stand-in_*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || {
  cat "$dir/cpack.log" >&2
  exit 1
}
ls -1 "$dir"/quillsum_*.deb "$dir"/quillsum-stand-in_*.deb
