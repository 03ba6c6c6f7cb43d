#!/usr/bin/env bash
# The Debian package: built with cpack from the build tree into a scratch directory inside it,
# it holds the program, the manual page, both schemas, the service unit and the documentation
# at their Debian paths, and the program in it runs.
#
#   check-package.sh <build dir> <source dir>
set -uo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")

for tool in cpack dpkg-deb; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

out="$build_dir/tests/docs/package"
rm -rf "$out"
mkdir -p "$out"
if ! (cd "$build_dir" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1); then
    echo "FAIL: cpack -G DEB failed:" >&2
    cat "$out/cpack.log" >&2
    exit 1
fi
deb=$(ls "$out"/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL: cpack made no .deb:" >&2; cat "$out/cpack.log" >&2; exit 1; }
echo "package: $(basename "$deb")"

listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
failed=0
for path in \
    ./usr/bin/tapcat \
    ./usr/share/man/man1/tapcat.1 \
    ./usr/share/tapcat/dnsmessage.proto \
    ./usr/share/tapcat/fulldnsmessage.proto \
    ./usr/lib/systemd/system/tapcat@.service \
    ./usr/share/doc/tapcat/README.md \
    ./usr/share/doc/tapcat/json.md \
    ./usr/share/doc/tapcat/cookbook.md \
    ./usr/share/doc/tapcat/format.md \
    ./usr/share/doc/tapcat/examples/tapcat.logrotate \
    ./usr/share/doc/tapcat/examples/tapcat@.service \
    ./usr/share/doc/tapcat/examples/sample.tapcat; do
    if ! grep -qxF "$path" <<<"$listing"; then
        echo "FAIL: the package lacks $path" >&2
        failed=1
    fi
done
# Nothing outside /usr, and no build or test artefacts.
outside=$(grep -v '^\./usr/' <<<"$listing" | grep -v '^\./$')
if [ -n "$outside" ]; then
    echo "FAIL: the package has files outside /usr:" >&2
    echo "$outside" >&2
    failed=1
fi
if grep -qiE 'test|bench|fuzz|\.a$|\.h(pp)?$|/include/' <<<"$listing"; then
    echo "FAIL: the package carries build or test files:" >&2
    grep -iE 'test|bench|fuzz|\.a$|\.h(pp)?$|/include/' <<<"$listing" >&2
    failed=1
fi

control=$(dpkg-deb -f "$deb")
for field in "Package: tapcat" "Section: net"; do
    grep -qxF "$field" <<<"$control" || { echo "FAIL: control lacks $field" >&2; failed=1; }
done
grep -q '^Depends:.*libc6' <<<"$control" || { echo "FAIL: no dependency on libc6" >&2; failed=1; }

# The packaged (stripped) program runs, and the packaged files are the source's.
root="$out/root"
dpkg-deb -x "$deb" "$root"
if ! "$root/usr/bin/tapcat" -h 2>/dev/null; then
    echo "FAIL: the packaged tapcat -h failed" >&2
    failed=1
fi
cmp -s "$root/usr/share/man/man1/tapcat.1" "$source_dir/man/tapcat.1" ||
    { echo "FAIL: the packaged man page differs from man/tapcat.1" >&2; failed=1; }

[ $failed -eq 0 ] && echo "package: every expected file is in place"
exit $failed
