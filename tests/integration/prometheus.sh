#!/usr/bin/env bash
# A Prometheus server scrapes a running sink, as docs/cookbook.md sets it up: the cookbook's own
# scrape configuration and alert rules, the server on loopback with a scratch storage directory
# (never the system's service). It checks:
#   - promtool finds nothing to say about a scrape, about the configuration and about the rules;
#   - systemd-analyze verify says nothing about the cookbook's metrics socket unit beside the
#     service it passes its socket to;
#   - the server sees the target up, and its query API shows the documents counter rising to
#     the number sent, step by step;
#   - the connections closed by their senders are counted, one series per reason.
#
#   prometheus.sh <build dir> <source dir>
#
# Everything it starts runs in a process group of its own and is stopped by that id on exit.
set -uo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
tapcat_bin="$build_dir/tapcat"
sample="$source_dir/examples/sample.tapcat"
cookbook="$source_dir/docs/cookbook.md"

. "$source_dir/tests/integration/lib.sh"
. "$source_dir/tests/docs/free-port.sh"
begin_script prometheus prometheus promtool curl jq systemd-analyze "$tapcat_bin"

# The cookbook's block of <language> that holds <text>, as it stands there.
cookbook_block() {
    awk -v lang="$1" -v want="$2" '
        $0 == "```" lang { inblock = 1; block = ""; next }
        /^```$/ && inblock { inblock = 0; if (index(block, want)) { printf "%s", block; exit } }
        inblock { block = block $0 "\n" }
    ' "$cookbook"
}

# The socket unit beside an instance of the service, as an operator verifies them, tapcat's
# man page where man finds it (the trailing colon keeps the system's pages).
mkdir -p "$work/units" "$work/man/man1"
gzip -9nc "$source_dir/man/tapcat.1" >"$work/man/man1/tapcat.1.gz"
cp "$source_dir/packaging/tapcat@.service" "$work/units/tapcat@2222.service"
cookbook_block ini 'FileDescriptorName=metrics' >"$work/units/tapcat-metrics@2222.socket"
[ -s "$work/units/tapcat-metrics@2222.socket" ] || fail "the cookbook shows no metrics socket unit"
check "systemd-analyze verify is silent on the cookbook's metrics socket" "" \
    "$(cd "$work/units" && MANPATH="$work/man:" systemd-analyze verify tapcat-metrics@2222.socket tapcat@2222.service 2>&1)"

sink_port=$(free_port) || fail "no free port"
metrics_port=$(free_port) || fail "no free port"
prom_port=$(free_port) || fail "no free port"
[ "$metrics_port" != "$sink_port" ] && [ "$prom_port" != "$sink_port" ] &&
    [ "$prom_port" != "$metrics_port" ] || fail "the same free port twice"

TAPCAT_METRICS="127.0.0.1:$metrics_port" start "$tapcat_bin" -L -l "127.0.0.1:$sink_port" \
    >"$work/sink.json" 2>"$work/sink.log"
wait_for 10 "the sink listens" grep -q "Serving metrics on http://127.0.0.1:$metrics_port/metrics" "$work/sink.log"
wait_for 10 "the sink listens" grep -q 'Listening on' "$work/sink.log"
metrics="http://127.0.0.1:$metrics_port/metrics"

# Ask the sink ourselves: a reply in the format promtool checks, lint included.
curl -sf "$metrics" >"$work/scrape.txt" || fail "no reply from $metrics"
check "promtool check metrics says nothing about a scrape" "" \
    "$(promtool check metrics <"$work/scrape.txt" 2>&1)"

# The cookbook's configuration, its target moved to the sink's port, scraped every second.
mkdir -p "$work/prometheus"
{
    printf 'global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n'
    cookbook_block yaml scrape_configs | sed "s/127\.0\.0\.1:9471/127.0.0.1:$metrics_port/"
} >"$work/prometheus/prometheus.yml"
cookbook_block yaml 'groups:' >"$work/prometheus/tapcat-alerts.yml"
grep -q "127.0.0.1:$metrics_port" "$work/prometheus/prometheus.yml" ||
    fail "the cookbook's scrape configuration names no target 127.0.0.1:9471"
[ -s "$work/prometheus/tapcat-alerts.yml" ] || fail "the cookbook shows no alert rules"
if out=$(promtool check config "$work/prometheus/prometheus.yml" 2>&1); then
    echo "ok: promtool check config takes the cookbook's configuration and rules"
else
    echo "FAIL: promtool check config:" >&2
    echo "$out" >&2
    failed=1
fi
check "promtool check rules counts the cookbook's two alerts" "2" \
    "$(promtool check rules "$work/prometheus/tapcat-alerts.yml" 2>&1 | sed -n 's/.*SUCCESS: \([0-9]*\) rules found.*/\1/p')"

start prometheus --config.file="$work/prometheus/prometheus.yml" \
    --storage.tsdb.path="$work/prometheus/data" \
    --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1

# The value of an instant query's first series, or nothing.
query() {
    curl -sf --get "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
        jq -r '.data.result[0].value[1] // empty'
}
# Until the query gives <value>.
query_is() { [ "$(query "$1")" = "$2" ]; }

wait_for 60 "Prometheus sees the sink up" query_is 'up{job="tapcat"}' 1
check "the documents counter before any sender" "0" "$(query tapcat_documents_written_total)"

# Senders one after the other, each with the sample's 24 documents: the counter follows them.
for n in 1 2 3; do
    cat "$sample" >"/dev/tcp/127.0.0.1/$sink_port" || fail "sending to the sink"
    wait_for 60 "Prometheus sees $((24 * n)) documents" query_is tapcat_documents_written_total $((24 * n))
    echo "ok: Prometheus sees $((24 * n)) documents written"
done
check "the sink wrote what Prometheus counts" "72" "$(grep -c . "$work/sink.json")"
wait_for 60 "Prometheus sees three senders' ends" \
    query_is 'tapcat_connections_closed_total{reason="sender_ended"}' 3
check "one series for each reason of a close" "4" \
    "$(query 'count(tapcat_connections_closed_total)')"
check "the output is not paused" "0" "$(query tapcat_output_paused)"
check "the documents counter rose, never fell" "0" \
    "$(query 'resets(tapcat_documents_written_total[5m])')"

# The scrape that Prometheus read last, checked again now that the counters moved.
curl -sf "$metrics" >"$work/scrape.txt" || fail "no reply from $metrics"
check "promtool check metrics says nothing about a scrape after traffic" "" \
    "$(promtool check metrics <"$work/scrape.txt" 2>&1)"

[ "$failed" -eq 0 ] || { show_logs; exit 1; }
echo "prometheus.sh: all checks passed"
