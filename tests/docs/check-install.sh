#!/usr/bin/env bash
# cmake --install into a temporary prefix gives a working, documented tool, whose units let in
# only this machine and the private networks.
#
#   check-install.sh <build dir> <source dir>
set -uo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")

prefix="$build_dir/tests/docs/prefix"
rm -rf "$prefix"
if ! cmake --install "$build_dir" --prefix "$prefix" >"$prefix.log" 2>&1; then
    echo "FAIL: cmake --install failed:" >&2
    cat "$prefix.log" >&2
    exit 1
fi

failed=0
if ! "$prefix/bin/tapcat" -h 2>/dev/null; then
    echo "FAIL: $prefix/bin/tapcat -h did not exit with 0" >&2
    failed=1
fi
# The installed program converts the installed sample.
sample="$prefix/share/doc/tapcat/examples/sample.tapcat"
converted=$("$prefix/bin/tapcat" -L <"$sample" 2>/dev/null)
if [ ! -f "$sample" ] || ! grep -q '^{"_offset":0,' <<<"$converted"; then
    echo "FAIL: the installed tapcat does not convert the installed sample" >&2
    failed=1
fi
page="$prefix/share/man/man1/tapcat.1.gz"
if [ ! -f "$page" ] || ! cmp -s <(gzip -dc "$page") "$source_dir/man/tapcat.1"; then
    echo "FAIL: the man page is not installed as $page" >&2
    failed=1
fi
if command -v man >/dev/null && ! MANPATH="$prefix/share/man" man -w tapcat >/dev/null 2>&1; then
    echo "FAIL: man does not find tapcat under $prefix/share/man" >&2
    failed=1
fi
for f in share/tapcat/dnsmessage.proto share/tapcat/fulldnsmessage.proto \
    lib/systemd/system/tapcat@.service lib/systemd/system/tapcat@.socket share/doc/tapcat/README.md share/doc/tapcat/json.md \
    share/doc/tapcat/cookbook.md share/doc/tapcat/format.md share/doc/tapcat/architecture.md \
    share/doc/tapcat/examples/tapcat.logrotate share/doc/tapcat/copyright \
    share/doc/tapcat/changelog.gz share/tapcat/tapcat.jq share/tapcat/tapcat-store.sql \
    lib/systemd/system/tapcat-store@.service lib/systemd/system/tapcat-store-load@.service \
    lib/systemd/system/tapcat-store-load@.path lib/systemd/system/tapcat-svlogd@.service; do
    [ -f "$prefix/$f" ] || { echo "FAIL: $f is not installed" >&2; failed=1; }
done
for f in libexec/tapcat/tapcat-store-sink libexec/tapcat/tapcat-store-load libexec/tapcat/tapcat-svlogd-sink; do
    [ -x "$prefix/$f" ] || { echo "FAIL: $f is not installed as a program" >&2; failed=1; }
done
# The installed units let in only this machine and the private networks, and verify.
. "$(dirname "$0")/ip-allow.sh"
check_ip_allow "$prefix/lib/systemd/system" "$prefix/share/man"
# Only the package writes outside the prefix (/etc/logrotate.d).
if grep -v "^$prefix/" "$build_dir/install_manifest.txt" | grep -q .; then
    echo "FAIL: the install rules wrote outside $prefix:" >&2
    grep -v "^$prefix/" "$build_dir/install_manifest.txt" >&2
    failed=1
fi
[ $failed -eq 0 ] && echo "install: $prefix holds a working, documented tapcat"
exit $failed
