#!/usr/bin/env bash
# The jq module (packaging/tapcat.jq): a table of cases for each function, the names of every
# enumeration against the schema, the names that tools/gen-schema writes into it and into the
# store's SQL, then the module on the sample's real output, where the record addresses of both
# JSON forms must agree, and on the recordings of real servers, whose names must be those their
# summary counts.
#
#   check-jq-module.sh <tapcat binary> <source dir>
set -uo pipefail
tapcat_bin=$(realpath "$1")
source_dir=$(realpath "$2")
command -v jq >/dev/null || { echo "FAIL: jq is not installed (apt-get install jq)" >&2; exit 1; }
lib="$source_dir/packaging"

failed=0
cases=0
# A case per line: filter ## input (JSON) ## expected output (compact JSON, or "error: text").
while IFS= read -r line; do
    [ -n "$line" ] || continue
    filter=${line%% ## *}
    rest=${line#* ## }
    input=${rest%% ## *}
    want=${rest#* ## }
    cases=$((cases + 1))
    got=$(jq -c -L "$lib" "include \"tapcat\"; $filter" <<<"$input" 2>&1)
    [ $? -eq 0 ] || got="error: $(sed -E 's/^jq: error \(at [^)]*\): //' <<<"$got")"
    if [ "$got" != "$want" ]; then
        echo "FAIL: $filter on $input gave $got, not $want" >&2
        failed=1
    fi
done <<'CASES'
typeName ## 1 ## "DNSQueryType"
typeName ## 2 ## "DNSResponseType"
typeName ## 4 ## "DNSIncomingResponseType"
typeName ## 9 ## "9"
typeName ## null ## null
socketFamilyName ## 2 ## "INET6"
socketProtocolName ## 3 ## "DOT"
socketProtocolName ## 6 ## "DNSCryptTCP"
socketProtocolName ## 0 ## "0"
rcodeName ## 0 ## "NOERROR"
rcodeName ## 3 ## "NXDOMAIN"
rcodeName ## 23 ## "BADCOOKIE"
rcodeName ## 12 ## "RCODE12"
qtypeName ## 28 ## "AAAA"
qtypeName ## 65 ## "HTTPS"
qtypeName ## 257 ## "CAA"
qtypeName ## 300 ## "TYPE300"
qclassName ## 1 ## "IN"
qclassName ## 7 ## "CLASS7"
base64Bytes ## "AAEC/w==" ## [0,1,2,255]
base64Bytes ## "AAEC/w" ## [0,1,2,255]
base64Bytes ## "+/8=" ## [251,255]
base64Bytes ## "" ## []
base64Bytes ## "AA*B" ## error: not base64
hexBytes ## "00ff7F" ## [0,255,127]
hexBytes ## "0g" ## error: not hexadecimal
addressText ## [192,0,2,1] ## "192.0.2.1"
addressText ## [32,1,13,184,0,0,0,0,0,0,0,0,0,0,0,1] ## "2001:db8::1"
addressText ## [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0] ## "::"
addressText ## [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1] ## "::1"
addressText ## [255,255,0,0,0,0,0,0,0,0,0,0,0,0,0,0] ## "ffff::"
addressText ## [32,1,13,184,0,0,0,1,0,0,0,0,0,1,0,0] ## "2001:db8:0:1::1:0"
addressText ## [32,1,13,184,0,0,0,0,0,1,0,0,0,0,0,1] ## "2001:db8::1:0:0:1"
addressText ## [32,1,13,184,0,1,0,0,0,1,0,1,0,1,0,1] ## "2001:db8:1:0:1:1:1:1"
addressText ## [0,0,0,0,0,0,0,0,0,0,255,255,192,0,2,1] ## "::ffff:192.0.2.1"
addressText ## [1,2,3] ## null
rdataAddress ## {"type":1,"rdata":"wAACAQ=="} ## "192.0.2.1"
rdataAddress ## {"type":1,"rdata":"c0000201"} ## "192.0.2.1"
rdataAddress ## {"type":28,"rdata":"IAENuAAAAAAAAAAAAAAAAQ=="} ## "2001:db8::1"
rdataAddress ## {"type":28,"rdata":"fe800000000000000001000200030004"} ## "fe80::1:2:3:4"
rdataAddress ## {"type":28,"rdata":"wAACAQ=="} ## null
rdataAddress ## {"type":1,"rdata":"wAAC"} ## null
rdataAddress ## {"type":16,"rdata":"wAACAQ=="} ## null
rdataAddress ## {"type":1} ## null
flat ## {"_offset":125,"_pblen":9,"type":2,"timeSec":5,"timeUsec":7,"from":"192.0.2.1","question":{"qName":"a.","qType":28},"response":{"rcode":3},"socketProtocol":2,"_latencyUsec":1911} ## {"time":5,"timeUsec":7,"type":2,"typeName":"DNSResponseType","qName":"a.","qType":28,"qTypeName":"AAAA","rcode":3,"rcodeName":"NXDOMAIN","client":"192.0.2.1","protocol":"TCP","latencyUsec":1911,"offset":125}
flat ## {"_offset":0,"_pblen":2,"type":1} ## {"type":1,"typeName":"DNSQueryType","offset":0}
CASES

# import works as well as include.
got=$(jq -n -r -L "$lib" 'import "tapcat" as t; 3 | t::rcodeName' 2>&1)
[ "$got" = NXDOMAIN ] || { echo "FAIL: import \"tapcat\" as t gave $got" >&2; failed=1; }

# Every enumeration of the schema that the output carries has a name function, and it gives the
# schema's names: for each number from 0 to one past the highest, the name the schema lists, or
# the number as text. The schema is read with the generator's own reader.
command -v python3 >/dev/null || { echo "FAIL: python3 is not installed" >&2; exit 1; }
enum_checks=$(python3 - "$source_dir" <<'PY'
import json, sys, types
from pathlib import Path

root = Path(sys.argv[1])
# The generator is a script without a .py ending: its code is run as a module of its own.
path = root / "tools" / "gen-schema"
gen = types.ModuleType("gen_schema")
gen.__file__ = str(path)
exec(compile(path.read_text(), str(path), "exec"), gen.__dict__)
top = gen.load(gen.STANDARD)
functions = {"Type": "typeName", "SocketFamily": "socketFamilyName",
             "SocketProtocol": "socketProtocolName", "PolicyType": "policyTypeName",
             "PolicyKind": "policyKindName", "VState": "validationStateName",
             "EventType": "eventName"}
for e in gen.enums_of(top):
    names = {number: name for name, number in e.members}
    want = [names.get(n, str(n)) for n in range(max(names) + 2)]
    print(e.name, functions.get(e.name, "-"), json.dumps(want, separators=(",", ":")))
PY
) || { echo "FAIL: cannot read the enumerations of schema/dnsmessage.proto" >&2; exit 1; }
while read -r enum function want; do
    if [ "$function" = - ]; then
        echo "FAIL: the enumeration $enum of schema/dnsmessage.proto has no name function in the jq module" >&2
        failed=1
        continue
    fi
    filter='include "tapcat"; range(0; $want | length) as $n | ($n | FUNCTION) as $got
        | select($got != $want[$n]) | "\($n) gives \($got | tojson), not \($want[$n] | tojson)"'
    wrong=$(jq -n -r -L "$lib" --argjson want "$want" "${filter/FUNCTION/$function}" 2>&1)
    if [ -n "$wrong" ]; then
        echo "FAIL: $function does not give the names of $enum in schema/dnsmessage.proto:" >&2
        sed 's/^/  /' <<<"$wrong" >&2
        failed=1
    fi
    cases=$((cases + 1))
done <<<"$enum_checks"

# The enumeration names of the module and of the store's SQL are tools/gen-schema's: in a copy of
# what it reads and writes, a name changed by hand in either file makes --check fail, naming
# both files, and a run writes both back as they are in the tree; a value added to the schema
# is then named by the module, and the SQL lists it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$source_dir" && cp --parents tools/gen-schema schema/*.proto docs/json.md packaging/tapcat.jq \
    packaging/tapcat-store.sql src/dnsschema/fields.hpp src/*/messages.hpp src/*/schema.hpp \
    src/*/view.hpp src/*/registry.cpp "$work")
sed -i 's/"INET6"/"INET7"/' "$work/packaging/tapcat.jq"
sed -i "s/'DOH'/'DoH'/" "$work/packaging/tapcat-store.sql"
check=$("$work/tools/gen-schema" --check 2>&1)
if [ $? -ne 1 ] || ! grep -q 'packaging/tapcat.jq' <<<"$check" ||
    ! grep -q 'packaging/tapcat-store.sql' <<<"$check"; then
    echo "FAIL: gen-schema --check does not see names changed by hand: $check" >&2
    failed=1
fi
"$work/tools/gen-schema" >/dev/null
if ! cmp -s "$work/packaging/tapcat.jq" "$lib/tapcat.jq" ||
    ! cmp -s "$work/packaging/tapcat-store.sql" "$lib/tapcat-store.sql"; then
    echo "FAIL: gen-schema does not write the names of the tree's tapcat.jq and tapcat-store.sql:" >&2
    diff "$lib/tapcat.jq" "$work/packaging/tapcat.jq" >&2
    diff "$lib/tapcat-store.sql" "$work/packaging/tapcat-store.sql" >&2
    failed=1
fi
sed -i 's/^\( *\)DNSCryptTCP = 6;/&\n\1QUIC = 7;/' "$work/schema/dnsmessage.proto"
"$work/tools/gen-schema" >/dev/null
got=$(jq -n -r -L "$work/packaging" 'include "tapcat"; 7, 6, 8 | socketProtocolName' | paste -sd ' ')
if [ "$got" != "QUIC DNSCryptTCP 8" ] || ! grep -q "'DNSCryptTCP', 'QUIC'\]" "$work/packaging/tapcat-store.sql"; then
    echo "FAIL: a value added to SocketProtocol is not in the names gen-schema writes (jq: $got)" >&2
    failed=1
fi

# On real output: every A and AAAA record of the sample has an address, and the classic form
# (base64) and the full form (hexadecimal) give the same ones.
sample="$source_dir/examples/sample.tapcat"
addresses='include "tapcat"; .response.rrs // [] | .[] | select(.type == 1 or .type == 28) | rdataAddress'
standard=$("$tapcat_bin" -L <"$sample" 2>/dev/null | jq -r -L "$lib" "$addresses")
full=$("$tapcat_bin" -L -d <"$sample" 2>/dev/null | jq -r -L "$lib" "$addresses")
if [ -z "$standard" ] || grep -qx null <<<"$standard" || [ "$standard" != "$full" ] ||
    ! grep -q ':' <<<"$standard" || ! grep -q '^[0-9.]*$' <<<"$standard"; then
    echo "FAIL: the sample's record addresses (A and AAAA, both forms) are wrong:" >&2
    paste <(echo "$standard") <(echo "$full") >&2
    failed=1
fi

# flat gives the same rows from both forms: the full form writes every field even when the
# message lacks it, which must not show as a time, a name or an rcode that is not there.
flat_standard=$("$tapcat_bin" -L <"$sample" 2>/dev/null | jq -c -L "$lib" 'include "tapcat"; flat')
flat_full=$("$tapcat_bin" -L -d <"$sample" 2>/dev/null | jq -c -L "$lib" 'include "tapcat"; flat')
if [ -z "$flat_standard" ] || [ "$flat_standard" != "$flat_full" ] ||
    ! grep -q '"qName"' <<<"$flat_full" || ! grep -q '"serverIdentity"' <<<"$flat_full"; then
    echo "FAIL: flat gives other rows from the full form (-d) than from the classic form:" >&2
    diff <(echo "$flat_standard") <(echo "$flat_full") | head -n 6 >&2
    failed=1
fi

# On the recordings of real servers (tests/data/captures): the names counted over their
# documents are those that summary.json counts them by (types, trace events, socket families
# and protocols; its rcodes and query types are numbers, named here), and every number of an
# enumeration in them has a name, none the fallback that shows a number.
captures="$source_dir/tests/data/captures"
names='include "tapcat";
    def counts(f): [.[] | f] | group_by(.) | map({key: .[0], value: length}) | from_entries;
    def named(f): with_entries(.key |= (tonumber | f));
    ($summary[0][] | select(.file == $file)) as $s
    | {types: counts(.type | typeName), events: counts(.trace // [] | .[].event | eventName),
       families: counts(.socketFamily | socketFamilyName),
       protocols: counts(.socketProtocol | socketProtocolName),
       rcodes: counts(.response.rcode // empty | rcodeName),
       qtypes: counts(.question.qType | qtypeName)} as $got
    | {types: $s.types, events: $s.events, families: $s.families, protocols: $s.protocols,
       rcodes: ($s.rcodes | named(rcodeName)), qtypes: ($s.qtypes | named(qtypeName))} as $want
    | (if $got != $want then "counted \($got | tojson)\n  summary.json: \($want | tojson)"
       else empty end),
      ([.[] | (.question | (.qType | qtypeName), (.qClass | qclassName)),
              (.response // {} | (.rcode // empty | rcodeName),
                                 (.rrs // [] | .[] | (.type | qtypeName), (.class | qclassName)),
                                 (.appliedPolicyType // empty | policyTypeName),
                                 (.appliedPolicyKind // empty | policyKindName),
                                 (.validationState // empty | validationStateName))]
       | unique | map(select(test("^(RCODE|TYPE|CLASS)?[0-9]+$")))
       | if length > 0 then "numbers without a name: \(join(", "))" else empty end)'
# Every message's row agrees, also of outgoing queries and incoming responses, which have no
# client and which the two forms write apart (the classic form an empty from, the full form a
# zero from_port).
client_rows='include "tapcat"; flat'
for capture in "$captures"/*.pb; do
    file=$(basename "$capture")
    standard_docs=$("$tapcat_bin" -L <"$capture" 2>/dev/null)
    full_docs=$("$tapcat_bin" -L -d <"$capture" 2>/dev/null)
    wrong=$(jq -s -r -L "$lib" --arg file "$file" --slurpfile summary "$captures/summary.json" \
        "$names" <<<"$standard_docs" 2>&1)
    if [ -z "$standard_docs" ] || [ -n "$wrong" ]; then
        echo "FAIL: the jq module's names on $file:" >&2
        sed 's/^/  /' <<<"$wrong" >&2
        failed=1
    fi
    standard=$(jq -r -L "$lib" "$addresses" <<<"$standard_docs")
    full=$(jq -r -L "$lib" "$addresses" <<<"$full_docs")
    if [ -z "$standard" ] || grep -qx null <<<"$standard" || [ "$standard" != "$full" ]; then
        echo "FAIL: the record addresses (A and AAAA, both forms) of $file are wrong:" >&2
        diff <(echo "$standard") <(echo "$full") | head -n 6 >&2
        failed=1
    fi
    flat_standard=$(jq -c -L "$lib" "$client_rows" <<<"$standard_docs")
    flat_full=$(jq -c -L "$lib" "$client_rows" <<<"$full_docs")
    if [ -z "$flat_standard" ] || [ "$flat_standard" != "$flat_full" ]; then
        echo "FAIL: flat gives other rows of $file from the full form (-d):" >&2
        diff <(echo "$flat_standard") <(echo "$flat_full") | head -n 6 >&2
        failed=1
    fi
done

[ $failed -eq 0 ] && echo "jq module: $cases cases (the enumerations among them), the names gen-schema writes, the sample's records and flat rows in both forms, the names, records and rows of the real servers' recordings"
exit $failed
