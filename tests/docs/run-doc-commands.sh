#!/usr/bin/env bash
# Runs every command shown in a Markdown document, so that the documentation cannot drift from
# the program.
#
#   run-doc-commands.sh <tapcat binary> <source dir> <document.md>
#
# Conventions of the documents:
#   - a fenced block tagged `bash` is run, with bash, by this script; blocks tagged otherwise
#     (sh, console, ini, text, json) are shown only;
#   - a block tagged `text` that follows a `bash` block (with nothing but blank lines between)
#     is that block's expected standard output, compared byte for byte;
#   - blocks run in order, each in a new bash with `set -euo pipefail`, all in one scratch
#     directory that holds examples/sample.tapcat and packaging/ from the source tree, with
#     `tapcat` on PATH being the binary under test, TZ=UTC and LC_ALL=C;
#   - the port 2222 in a block is replaced by a free loopback port before it runs;
#   - background jobs that a block leaves behind are killed when it ends.
set -uo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 <tapcat binary> <source dir> <document.md>" >&2
    exit 2
fi
tapcat_bin=$(realpath "$1")
source_dir=$(realpath "$2")
doc=$(realpath "$3")

if grep -q '^```bash' "$doc" && grep -q '\bjq\b' "$doc" && ! command -v jq >/dev/null; then
    echo "FAIL: $doc uses jq, which is not installed (apt-get install jq)" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tapcat-docs.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/run/examples"
ln -s "$tapcat_bin" "$work/bin/tapcat"
ln -s "$source_dir/examples/sample.tapcat" "$work/run/examples/sample.tapcat"
ln -s "$source_dir/packaging" "$work/run/packaging"

. "$(dirname "$0")/free-port.sh"

# Splits the document into numbered files: block.N.bash and, for a bash block that is
# followed by a text block, block.N.expected.
awk -v dir="$work" '
    function flush_pending() { pending = "" }
    /^```/ {
        if (!inblock) {
            tag = substr($0, 4)
            inblock = 1
            if (tag == "bash") {
                n++
                file = dir "/block." n ".bash"
                printf "" > file
                kind = "bash"
            } else if (tag == "text" && pending != "") {
                file = dir "/block." pending ".expected"
                printf "" > file
                kind = "expected"
            } else {
                kind = "other"
            }
            pending = ""
            next
        } else {
            inblock = 0
            if (kind == "bash") pending = n
            if (kind != "other") close(file)
            next
        }
    }
    inblock && kind != "other" { print > file; next }
    inblock { next }
    /^[[:space:]]*$/ { next }
    { pending = "" }
' "$doc"

count=$(ls "$work" | grep -c '^block\.[0-9]*\.bash$')
if [ "$count" -eq 0 ]; then
    echo "FAIL: no bash blocks in $doc" >&2
    exit 1
fi

failed=0
for i in $(seq 1 "$count"); do
    block="$work/block.$i.bash"
    port=$(free_port) || { echo "FAIL: no free port" >&2; exit 1; }
    script="$work/script.$i.bash"
    {
        echo 'set -euo pipefail'
        echo "trap 'jobs=\$(jobs -p); [ -z \"\$jobs\" ] || kill \$jobs 2>/dev/null || true; wait' EXIT"
        sed "s/2222/$port/g" "$block"
    } >"$script"
    out="$work/out.$i"
    err="$work/err.$i"
    # The block runs as the leader of a process group of its own (setsid does not fork here:
    # a background subshell is no group leader), so that whatever it leaves behind, also after
    # the watchdog stopped it at 120 seconds, can be ended as a group.
    (cd "$work/run" &&
        exec env PATH="$work/bin:$PATH" TZ=UTC LC_ALL=C setsid bash "$script" >"$out" 2>"$err") &
    group=$!
    (
        sleep 120 &
        sleeper=$!
        trap 'kill $sleeper; wait $sleeper; exit' TERM
        wait $sleeper
        echo timeout >"$work/timeout.$i"
        kill -TERM -- "-$group"
    ) </dev/null >/dev/null 2>&1 &
    watchdog=$!
    wait "$group"
    rc=$?
    kill "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
    kill -TERM -- "-$group" 2>/dev/null
    if [ -f "$work/timeout.$i" ]; then
        echo "FAIL: block $i of $(basename "$doc") did not end within 120 seconds:" >&2
        rc=1
    elif [ $rc -ne 0 ]; then
        echo "FAIL: block $i of $(basename "$doc") exited with status $rc:" >&2
    fi
    if [ $rc -ne 0 ]; then
        sed 's/^/    /' "$block" >&2
        echo "  its standard error:" >&2
        sed 's/^/    /' "$err" >&2
        for log in "$work"/run/*.log; do
            [ -f "$log" ] || continue
            echo "  $(basename "$log"):" >&2
            tail -n 20 "$log" | sed 's/^/    /' >&2
        done
        failed=1
        continue
    fi
    if [ -f "$work/block.$i.expected" ]; then
        if ! diff -u "$work/block.$i.expected" "$out" >"$work/diff.$i"; then
            echo "FAIL: block $i of $(basename "$doc") printed other output than documented:" >&2
            sed 's/^/    /' "$block" >&2
            echo "  diff (documented, actual):" >&2
            sed 's/^/    /' "$work/diff.$i" >&2
            failed=1
            continue
        fi
    fi
    echo "ok: block $i"
done

if [ $failed -ne 0 ]; then
    exit 1
fi
echo "$(basename "$doc"): $count blocks ran as documented"
