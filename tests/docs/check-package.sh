#!/usr/bin/env bash
# The Debian package: built with cpack from the build tree into a scratch directory inside it,
# it holds the program, the manual page, both schemas, the jq module, the service units (the
# plain one, its socket, the one through svlogd and its command), the store's units, commands
# and tables, the logrotate conffile and the documentation at their Debian paths, its Depends
# carry versions, the program in it runs, its units let in only this machine and the private
# networks (and verify, where systemd-analyze is installed), a build that could ship has its
# program hardened as Debian's own are, and lintian finds neither an error nor a warning in it,
# nor (such a build) a lack of hardening (skipped, status 77, where lintian is missing;
# everything else is still checked).
#
#   check-package.sh <build dir> <source dir> [lint|nolint]     default: lint
set -uo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
lint=${3:-lint}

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
    ./usr/share/man/man1/tapcat.1.gz \
    ./usr/share/tapcat/dnsmessage.proto \
    ./usr/share/tapcat/fulldnsmessage.proto \
    ./usr/share/tapcat/tapcat.jq \
    ./usr/share/doc/tapcat/copyright \
    ./usr/share/doc/tapcat/changelog.gz \
    ./etc/logrotate.d/tapcat \
    ./usr/lib/systemd/system/tapcat@.service \
    ./usr/lib/systemd/system/tapcat@.socket \
    ./usr/lib/systemd/system/tapcat-svlogd@.service \
    ./usr/libexec/tapcat/tapcat-svlogd-sink \
    ./usr/lib/systemd/system/tapcat-store@.service \
    ./usr/lib/systemd/system/tapcat-store-load@.service \
    ./usr/lib/systemd/system/tapcat-store-load@.path \
    ./usr/libexec/tapcat/tapcat-store-sink \
    ./usr/libexec/tapcat/tapcat-store-load \
    ./usr/share/tapcat/tapcat-store.sql \
    ./usr/share/lintian/overrides/tapcat \
    ./usr/share/doc/tapcat/README.md \
    ./usr/share/doc/tapcat/json.md \
    ./usr/share/doc/tapcat/cookbook.md \
    ./usr/share/doc/tapcat/format.md \
    ./usr/share/doc/tapcat/architecture.md \
    ./usr/share/doc/tapcat/examples/tapcat.logrotate \
    ./usr/share/doc/tapcat/examples/tapcat@.service \
    ./usr/share/doc/tapcat/examples/sample.tapcat; do
    if ! grep -qxF "$path" <<<"$listing"; then
        echo "FAIL: the package lacks $path" >&2
        failed=1
    fi
done
# Nothing outside /usr but the logrotate file, and no build or test artefacts.
outside=$(grep -v '^\./usr/' <<<"$listing" | grep -vxE '\./|\./etc/|\./etc/logrotate\.d/|\./etc/logrotate\.d/tapcat')
if [ -n "$outside" ]; then
    echo "FAIL: the package has files outside /usr and /etc/logrotate.d:" >&2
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
# The dependencies that dpkg-shlibdeps found, each with the version that the program needs: a
# bare "libc6", what the package gets where dpkg-shlibdeps is missing, would let it install on a
# system whose libraries are too old for the program.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6; do
    grep -qE "(^|, )${lib//+/\\+} \\(>= [^)]+\\)" <<<"$depends" ||
        { echo "FAIL: Depends has no versioned $lib: $depends" >&2; failed=1; }
done
# A sanitizer build's package also needs the sanitizers' runtimes, whose shlibs name no version;
# such a build is only tested, never shipped.
unversioned=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//' | grep -v '(' | grep -Ev '^lib(a|ub|t)san[0-9]*$' | grep .)
[ -z "$unversioned" ] ||
    { echo "FAIL: Depends names $(echo $unversioned) without a version: $depends" >&2; failed=1; }

# The packaged (stripped) program runs, and the packaged files are the source's.
root="$out/root"
dpkg-deb -x "$deb" "$root"
if ! "$root/usr/bin/tapcat" -h 2>/dev/null; then
    echo "FAIL: the packaged tapcat -h failed" >&2
    failed=1
fi
cmp -s <(gzip -dc "$root/usr/share/man/man1/tapcat.1.gz") "$source_dir/man/tapcat.1" ||
    { echo "FAIL: the packaged man page differs from man/tapcat.1" >&2; failed=1; }
cmp -s "$root/etc/logrotate.d/tapcat" "$source_dir/packaging/tapcat.logrotate" ||
    { echo "FAIL: /etc/logrotate.d/tapcat differs from packaging/tapcat.logrotate" >&2; failed=1; }
cmp -s "$root/usr/share/tapcat/tapcat.jq" "$source_dir/packaging/tapcat.jq" ||
    { echo "FAIL: the packaged jq module differs from packaging/tapcat.jq" >&2; failed=1; }
# The store and svlogd units find their commands in /usr/libexec/tapcat, and run them.
for cmd in tapcat-store-sink tapcat-store-load tapcat-svlogd-sink; do
    [ -x "$root/usr/libexec/tapcat/$cmd" ] && cmp -s "$root/usr/libexec/tapcat/$cmd" "$source_dir/packaging/$cmd" ||
        { echo "FAIL: /usr/libexec/tapcat/$cmd is not packaging/$cmd, executable" >&2; failed=1; }
    grep -q "/usr/libexec/tapcat:.* $cmd " "$root"/usr/lib/systemd/system/tapcat-*.service ||
        { echo "FAIL: no unit runs $cmd from /usr/libexec/tapcat" >&2; failed=1; }
done
# The packaged units let in only this machine and the private networks, and verify.
. "$(dirname "$0")/ip-allow.sh"
check_ip_allow "$root/usr/lib/systemd/system" "$root/usr/share/man"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles 2>/dev/null)
[ "$conffiles" = "/etc/logrotate.d/tapcat" ] ||
    { echo "FAIL: conffiles is not exactly /etc/logrotate.d/tapcat: $conffiles" >&2; failed=1; }
cmp -s "$root/usr/share/lintian/overrides/tapcat" "$source_dir/packaging/tapcat.lintian-overrides" ||
    { echo "FAIL: lintian's overrides differ from packaging/tapcat.lintian-overrides" >&2; failed=1; }

# A build that could ship (optimised; neither sanitized nor fuzzing, which are never lintian's)
# carries Debian's hardening, as the packaged (stripped) program shows it: relocations resolved
# at start (BIND_NOW) and read-only after (GNU_RELRO), position-independent, bounds-checked
# copies (__*_chk, which lintian does not count for memcpy), and where the build has them (the
# package's own, preset deb), stack canaries (__stack_chk_fail). A debug build cannot be
# fortified, and is not checked here.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
build_type=$(cached CMAKE_BUILD_TYPE)
hardened=0
case "$build_type" in Release | RelWithDebInfo | MinSizeRel) [ "$lint" = lint ] && hardened=1 ;; esac
if [ $hardened -eq 1 ]; then
    program="$root/usr/bin/tapcat"
    # The dynamic section, the program headers and the names of the functions it calls, as one text.
    elf=$(readelf -dW "$program" 2>&1
        readelf -lW "$program" 2>&1
        readelf --dyn-syms -W "$program" 2>&1 | awk '$7 == "UND" { sub(/@.*/, "", $8); print "call " $8 }')
    checks=("BIND_NOW|\(FLAGS\) .*BIND_NOW" "PIE|\(FLAGS_1\) .*PIE" "GNU_RELRO|^ *GNU_RELRO "
        "fortified call (__*_chk)|^call __[a-z0-9_]+_chk$")
    [ "$(cached TAPCAT_STACK_PROTECTOR)" = ON ] && checks+=("stack canary|^call __stack_chk_fail$")
    lacking=0
    for what in "${checks[@]}"; do
        IFS='|' read -r name pattern <<<"$what"
        grep -qE "$pattern" <<<"$elf" ||
            { echo "FAIL: the packaged tapcat ($build_type build) has no $name" >&2; lacking=1; failed=1; }
    done
    [ $lacking -eq 0 ] && echo "package: tapcat is hardened: $(printf '%s\n' "${checks[@]%%|*}" | paste -sd,)"
fi
# make package's own build (preset deb), configured here and not built: every file compiled
# fortified and with stack canaries, the program linked with -z relro -z now.
deb_tree="$out/deb"
if ! (cd "$source_dir" && cmake --preset deb -B "$deb_tree" >"$out/deb.log" 2>&1); then
    echo "FAIL: the preset deb does not configure:" >&2
    cat "$out/deb.log" >&2
    failed=1
else
    compiles=$(grep '"command"' "$deb_tree/compile_commands.json")
    unhardened=$(grep -vE -- '-fstack-protector-strong( .*)? -D_FORTIFY_SOURCE=2 ' <<<"$compiles" |
        grep -vE -- '-D_FORTIFY_SOURCE=2( .*)? -fstack-protector-strong ')
    link=$(cat "$deb_tree/src/main/CMakeFiles/tapcat.dir/link.txt" 2>&1)
    if [ -z "$compiles" ] || [ -n "$unhardened" ] || ! grep -qF -- '-Wl,-z,relro' <<<"$link" ||
        ! grep -qF -- '-Wl,-z,now' <<<"$link"; then
        echo "FAIL: the preset deb does not build tapcat with stack canaries, fortified and" \
            "-z relro -z now:" >&2
        echo "${unhardened:-$link}" | head -n 3 >&2
        failed=1
    else
        echo "package: make package builds with stack canaries, fortified and -z relro -z now"
    fi
fi

# The changelog's version is the package's.
version=$(dpkg-deb -f "$deb" Version)
gzip -dc "$root/usr/share/doc/tapcat/changelog.gz" | head -n 1 | grep -qF "tapcat ($version)" ||
    { echo "FAIL: changelog.gz does not start with version $version" >&2; failed=1; }

skip=0
if [ "$lint" = nolint ]; then
    echo "package: not given to lintian (a sanitizer or fuzzing build is never shipped)"
elif command -v lintian >/dev/null; then
    # Findings go to stdout; stderr carries lintian's own notes (such as running as root).
    # -I for the hardening tags, which are only informational.
    findings=$(lintian -I --fail-on error,warning "$deb" 2>"$out/lintian.stderr")
    rc=$?
    if [ $rc -ne 0 ] || grep -qE '^[EW]: ' <<<"$findings" ||
        { [ $hardened -eq 1 ] && grep -qE '^[EWI]: [^ ]+ hardening-' <<<"$findings"; }; then
        echo "FAIL: lintian (status $rc) on $(basename "$deb"):" >&2
        echo "$findings" >&2
        cat "$out/lintian.stderr" >&2
        failed=1
    else
        echo "package: lintian reports no error and no warning"
        [ $hardened -eq 1 ] && echo "package: lintian -I reports no lack of hardening"
    fi
else
    echo "skip: lintian is not installed (tools/install-deps test installs it); not checked"
    skip=1
fi

[ $failed -eq 0 ] && echo "package: every expected file is in place"
[ $failed -ne 0 ] && exit 1
[ $skip -ne 0 ] && exit 77
exit 0
