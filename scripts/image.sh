#!/usr/bin/env bash
# Builds the container image from the project's own package with podman:
# makes the packages (scripts/package.sh), then builds packaging/examples/Containerfile
# with quillsum_<version>_<arch>.deb as its only input and tags the image
# quillsum:<version>, the version being the CMake project's.
#
#   QUILLSUM_IMAGE_BASE  the Debian 12 image to start from (default
#                        docker.io/library/debian:bookworm-slim)
#
# Usage: scripts/image.sh [BUILD_DIR]   (default build/package)
# Prints the image's name.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package}
base=${QUILLSUM_IMAGE_BASE:-docker.io/library/debian:bookworm-slim}

command -v podman >/dev/null || {
  echo "image: needs podman (Debian package podman)" >&2
  exit 1
}
bash scripts/package.sh "$dir" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
deb=$dir/quillsum_${version}_$(dpkg --print-architecture).deb
context=$(mktemp -d "${TMPDIR:-/tmp}/quillsum-image.XXXXXX")
trap 'rm -rf -- "$context"' EXIT
cp -- "$deb" packaging/examples/Containerfile "$context/"
# chroot isolation: a RUN step needs no OCI runtime or cgroup set-up, which
# some hosts (and containers) cannot give.
podman build --quiet --isolation chroot --build-arg BASE="$base" \
  --build-arg VERSION="$version" --tag "quillsum:$version" \
  --file "$context/Containerfile" "$context" >/dev/null
echo "quillsum:$version"
