#!/usr/bin/env bash
# Installs what is missing, builds Korvane for release (in build-package/)
# and makes its Debian package, korvane_<version>_amd64.deb, in the
# repository's root. Install it with: sudo apt-get install ./korvane_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-package"
"$root/scripts/install-deps.sh" package
# /usr: where the package puts the program and where it looks for its images.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
# No more jobs than the machine has cores (Ninja would start two more), fewer
# when JOBS asks for fewer.
cores=$(nproc)
jobs=$cores
if [[ "${JOBS:-}" =~ ^[1-9][0-9]*$ ]] && [ "$JOBS" -lt "$cores" ]; then
  jobs=$JOBS
fi
cmake --build "$dir" -j "$jobs"
rm -rf "$dir/cpack"
cpack -G DEB --config "$dir/CPackConfig.cmake" -B "$dir/cpack"
shopt -s nullglob
packages=("$dir"/cpack/korvane_*.deb)
if [ ${#packages[@]} -ne 1 ]; then
  echo "Błąd: cpack nie utworzył pakietu korvane_*.deb w $dir/cpack" >&2
  exit 1
fi
rm -f "$root"/korvane_*.deb
mv "${packages[0]}" "$root/"
echo "Pakiet: $root/$(basename "${packages[0]}")"
