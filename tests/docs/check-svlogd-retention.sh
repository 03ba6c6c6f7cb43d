#!/usr/bin/env bash
# What the cookbook's svlogd example keeps, as written: its `config` line is taken from the
# cookbook's text, written by that line into a directory, and the unit's command
# (packaging/tapcat-svlogd-sink) is sent a stream of documents for several closed files more
# than svlogd keeps. Then the documents left in the closed files and in current must be exactly
# the newest ones, as many as the cookbook's rules say:
#   - svlogd closes current at the first line end at or past size - its line length (the -l of
#     tapcat-svlogd-sink), so each closed file holds about size - 1 MiB;
#   - it keeps the n newest closed files, and one more with a processor (a "!" line, gzip), the
#     one that it processed last;
#   - current is never deleted.
# The config must carry its own n line: without one svlogd keeps its default of 10, which the
# cookbook once left to chance, and a copy of the example then deleted most of what it received.
#
#   check-svlogd-retention.sh <tapcat binary> <source dir>
#
# Exit status 77: svlogd is missing (Debian: runit).
set -uo pipefail
tapcat_bin=$(realpath "$1")
source_dir=$(realpath "$2")
cookbook="$source_dir/docs/cookbook.md"
sink_script="$source_dir/packaging/tapcat-svlogd-sink"
sample="$source_dir/examples/sample.tapcat"

command -v svlogd >/dev/null || { echo "skip: svlogd is not installed (Debian: runit)"; exit 77; }
fail() {
    echo "FAIL: $*" >&2
    [ -s "$work/sink.log" ] && tail -n 20 "$work/sink.log" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tapcat-retention.XXXXXX")
sink=
trap '[ -n "$sink" ] && kill "$sink" 2>/dev/null; wait; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/rotated"
ln -s "$tapcat_bin" "$work/bin/tapcat"
export PATH="$work/bin:$PATH" LC_ALL=C TZ=UTC
. "$source_dir/tests/docs/free-port.sh"

# The cookbook's line that writes the example's config, from the bash block that runs the sink,
# run as the cookbook runs it: in a directory that holds rotated/.
line=$(awk '/^```bash$/ { on = 1; next } /^```$/ { on = 0 } on && /> *rotated\/config/' "$cookbook")
[ "$(grep -c . <<<"$line")" = 1 ] || fail "the cookbook has no one line that writes rotated/config (found: '$line')"
(cd "$work" && bash -euo pipefail -c "$line") || fail "the cookbook's config line failed: $line"
config="$work/rotated/config"
size=$(sed -n 's/^s\([0-9][0-9]*\)$/\1/p' "$config")
keep=$(sed -n 's/^n\([0-9][0-9]*\)$/\1/p' "$config")
[ -n "$size" ] || fail "the cookbook's config sets no size (an s line): $(cat "$config")"
[ -n "$keep" ] ||
    fail "the cookbook's config has no n line: svlogd would keep its default of 10 closed files: $(cat "$config")"
[ "$keep" -gt 0 ] || fail "the cookbook's config keeps every file (n0): no retention to check"
grep -q '^t' "$config" && fail "the cookbook's config closes files by age too: what is kept would depend on time"
processed=0
grep -q '^!' "$config" && processed=1
line_length=$(sed -n 's/.*svlogd -l \([0-9][0-9]*\) .*/\1/p' "$sink_script")
[ -n "$line_length" ] || fail "no line length (svlogd -l) in $sink_script"
[ "$size" -ge $((2 * line_length)) ] || fail "the cookbook's size $size is below twice svlogd's line length"
kept_files=$((keep + processed))

# The stream: the sample again and again over one connection, for three closed files more than
# are kept. Every document differs from the others by its _offset, so that the newest ones are
# told apart from older copies.
per_file=$((size - line_length))
one=$("$tapcat_bin" -L <"$sample" 2>/dev/null | wc -c)
reps=$(((kept_files + 3) * per_file / one + 2))
for _ in $(seq "$reps"); do cat "$sample"; done >"$work/stream.tapcat"
"$tapcat_bin" -L <"$work/stream.tapcat" 2>/dev/null >"$work/all.json"
total=$(wc -l <"$work/all.json")

# What the rules keep: the documents of the newest kept_files closed files and of current. A
# file is closed at the first line end at or past per_file bytes.
read -r closed first_kept < <(awk -v per="$per_file" -v k="$kept_files" '
    { bytes += length($0) + 1; if (!start[files]) start[files] = NR; if (bytes >= per) { files++; bytes = 0 } }
    END { from = files - k; if (from < 0) from = 0; print files, (from in start ? start[from] : NR + 1) }' \
    "$work/all.json")
[ "$closed" -ge $((kept_files + 3)) ] || fail "the stream closes only $closed files"
want=$((total - first_kept + 1))

# A port found free may be taken before the sink binds it (the sink then ends): another, then.
for _ in 1 2 3 4 5; do
    port=$(free_port) || fail "no free port"
    "$sink_script" "127.0.0.1:$port" "$work/rotated" 2>"$work/sink.log" &
    sink=$!
    for _ in $(seq 300); do
        grep -q 'Listening on' "$work/sink.log" && break 2
        kill -0 "$sink" 2>/dev/null || break
        sleep 0.1
    done
    wait "$sink"
    sink=
    timeout 60 flock "$work/rotated/lock" true # its svlogd has ended
done
grep -q 'Listening on' "$work/sink.log" || fail "the sink did not listen"
cat "$work/stream.tapcat" >"/dev/tcp/127.0.0.1/$port" || fail "the stream could not be sent"
# The last document is in current once svlogd has taken the whole stream; then the sink stops,
# and svlogd, which holds the lock until it ends, has written and processed everything.
last=$(tail -n 1 "$work/all.json")
for _ in $(seq 600); do [ "$(tail -n 1 "$work/rotated/current" 2>/dev/null)" = "$last" ] && break; sleep 0.1; done
kill "$sink"
wait "$sink"
sink=
timeout 60 flock "$work/rotated/lock" true || fail "svlogd did not end"

failed=0
check() { # <what> <expected> <got>
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: expected $2, got $3" >&2
        failed=1
    else
        echo "ok: $1: $3"
    fi
}
check "closed files kept of the $closed closed (n$keep$([ $processed = 1 ] && echo ' and the one processed last'))" \
    "$kept_files" "$(find "$work/rotated" -name '@*.s' | wc -l)"
zcat -f "$work"/rotated/@*.s "$work/rotated/current" >"$work/kept.json"
check "documents kept of the $total sent" "$want" "$(wc -l <"$work/kept.json")"
if tail -n "$want" "$work/all.json" | cmp -s - "$work/kept.json"; then
    echo "ok: they are the newest $want, whole and in order"
else
    echo "FAIL: the documents kept are not the newest $want, whole and in order" >&2
    failed=1
fi
[ $failed -eq 0 ] && echo "svlogd retention: the cookbook's example keeps what the cookbook says"
exit $failed
