#!/usr/bin/env bash
# Makes the Debian package that real-kernel cases install ($DIO_DEB) from the build folder's own
# programs, with the project's CPack settings (the ones scripts/build-deb uses for a release
# build): the package's files and maintainer scripts are the release package's, its programs the
# ones every other case runs. Takes a few seconds, before any VM boots.
#
#   build-package.sh BUILD_DIR PACKAGE_FILE
set -euo pipefail

build=$(realpath "$1")
package=$2
folder=$(dirname "$package")

for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || {
        echo "build-package: $tool is missing; run scripts/ensure-packages" >&2
        exit 1
    }
done
[ -e "$build/CPackConfig.cmake" ] || {
    echo "build-package: no CPackConfig.cmake in $build" >&2
    exit 1
}

rm -rf "$folder"
mkdir -p "$folder"
folder=$(realpath "$folder")
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$folder" >"$folder/cpack.log" 2>&1; then
    cat "$folder/cpack.log" >&2
    echo "build-package: cpack failed" >&2
    exit 1
fi
made=("$folder"/*.deb)
[ ${#made[@]} -eq 1 ] && [ -e "${made[0]}" ] || {
    echo "build-package: cpack made no single package in $folder: ${made[*]}" >&2
    exit 1
}
mv "${made[0]}" "$package"
rm -rf "$folder/_CPack_Packages"
echo "build-package: $package ($(basename "${made[0]}"))"
dpkg-deb --field "$package" Package Version Architecture Depends
