# Sourced by the checks of the units. check_ip_lists <unit directory> sets failed=1 unless every
# unit that takes connections from the network (the three sink services and the socket, which
# decides for the connections once systemd holds it) lets in this machine and the private
# networks and nothing else, as systemd reads its lines (an empty value empties a list; a line
# that is commented out does nothing), and the loader, which only connects out to a store that
# may be anywhere, has no such lists. check_ip_allow <unit directory> <man directory> does that
# and has systemd-analyze verify (where it is installed) find nothing to say about those units,
# so that every network in them parses. Without these lines any host that reaches the port
# writes records that look like a server's.

ip_allow_default="localhost 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 fc00::/7"
ip_allow_units=(tapcat@.service tapcat@.socket tapcat-svlogd@.service tapcat-store@.service)

# ip_address_list <unit file> <Deny|Allow>: the entries of IPAddress<Deny|Allow>= that systemd
# takes from the file's [Service] or [Socket] section, sorted, on one line.
ip_address_list() {
    awk -v key="IPAddress$2=" '
        /^[ \t]*\[/ { section = $0; gsub(/[ \t]/, "", section); next }
        section != "[Service]" && section != "[Socket]" { next }
        { line = $0; sub(/^[ \t]+/, "", line) }
        index(line, key) == 1 {
            value = substr(line, length(key) + 1)
            if (value ~ /^[ \t]*$/) { split("", list); next }
            n = split(value, items, /[ \t]+/)
            for (i = 1; i <= n; i++) if (items[i] != "") list[items[i]] = 1
        }
        END { for (entry in list) print entry }' "$1" | sort | tr '\n' ' ' | sed 's/ $//'
}

check_ip_lists() {
    local dir=$1 unit got want bad=0
    want=$(tr ' ' '\n' <<<"$ip_allow_default" | sort | tr '\n' ' ' | sed 's/ $//')
    for unit in "${ip_allow_units[@]}"; do
        if [ ! -f "$dir/$unit" ]; then
            echo "FAIL: $dir/$unit is not there to check who may connect" >&2
            bad=1
            continue
        fi
        got=$(ip_address_list "$dir/$unit" Deny)
        if [ "$got" != any ]; then
            echo "FAIL: $dir/$unit denies \"$got\" by default, not \"any\"" >&2
            bad=1
        fi
        got=$(ip_address_list "$dir/$unit" Allow)
        if [ "$got" != "$want" ]; then
            echo "FAIL: $dir/$unit allows \"$got\" by default, not \"$want\"" >&2
            bad=1
        fi
    done
    got="$(ip_address_list "$dir/tapcat-store-load@.service" Deny)$(ip_address_list "$dir/tapcat-store-load@.service" Allow)"
    if [ -n "$got" ]; then
        echo "FAIL: $dir/tapcat-store-load@.service limits the addresses it may reach the store at: $got" >&2
        bad=1
    fi
    if [ $bad -eq 0 ]; then
        echo "ok: the units in $dir let in this machine and the private networks alone"
    else
        failed=1
    fi
}

check_ip_allow() {
    local dir=$1 mandir=$2 out
    check_ip_lists "$dir"
    if ! command -v systemd-analyze >/dev/null; then
        echo "skip: systemd-analyze is not installed; the installed units are not verified"
        return
    fi
    # Instances, each beside its template; man pages looked up where they were installed alone
    # (the units name no page but tapcat's, so none of what the package only suggests is needed).
    local names=(tapcat@2222.service tapcat@2222.socket tapcat-store@2222.service tapcat-svlogd@2222.service)
    out=$(cd "$dir" && MANPATH="$mandir" systemd-analyze verify "${names[@]/#/$dir/}" 2>&1)
    if [ $? -ne 0 ] || [ -n "$out" ]; then
        echo "FAIL: systemd-analyze verify on the units in $dir:" >&2
        echo "$out" >&2
        failed=1
    else
        echo "ok: systemd-analyze verify is silent on ${names[*]} in $dir"
    fi
}
