# Names beside the numbers of tapcat's JSON, for jq. tapcat writes enumerations as numbers and
# record data as base64 (hexadecimal with -d); these functions give the names operators read.
# Installed as /usr/share/tapcat/tapcat.jq (under /usr/local after make install):
#
#   jq -L/usr/share/tapcat 'include "tapcat"; .response.rcode | rcodeName'
#   jq -L/usr/share/tapcat 'import "tapcat" as t; .type | t::typeName'
#
# Each name function reads a number and gives its name; null stays null (a key that is not
# there), and a number without a name gives a text that still shows it. Written for jq 1.6.

def _name($table; $unknown):
  if . == null then null
  else (tostring) as $n | ($table[$n] // ($unknown + $n))
  end;

# The message type, `type`: DNSQueryType, DNSResponseType, ...
def typeName:
  _name({"1": "DNSQueryType", "2": "DNSResponseType", "3": "DNSOutgoingQueryType",
         "4": "DNSIncomingResponseType"}; "");

# `socketFamily`: INET, INET6.
def socketFamilyName: _name({"1": "INET", "2": "INET6"}; "");

# `socketProtocol`: UDP, TCP, DOT (DNS over TLS), DOH (DNS over HTTPS), DNSCryptUDP, DNSCryptTCP.
def socketProtocolName:
  _name({"1": "UDP", "2": "TCP", "3": "DOT", "4": "DOH", "5": "DNSCryptUDP",
         "6": "DNSCryptTCP"}; "");

# `response.appliedPolicyType` (-d: `applied_policy_type`), the kind of policy that applied:
# UNKNOWN, QNAME, CLIENTIP, RESPONSEIP, NSDNAME, NSIP.
def policyTypeName:
  _name({"1": "UNKNOWN", "2": "QNAME", "3": "CLIENTIP", "4": "RESPONSEIP", "5": "NSDNAME",
         "6": "NSIP"}; "");

# `response.appliedPolicyKind` (-d: `applied_policy_kind`), what the policy did: NoAction, Drop,
# NXDOMAIN, NODATA, Truncate, Custom.
def policyKindName:
  _name({"1": "NoAction", "2": "Drop", "3": "NXDOMAIN", "4": "NODATA", "5": "Truncate",
         "6": "Custom"}; "");

# `response.validationState` (-d: `validation_state`), the DNSSEC validation state:
# Indeterminate, Insecure, Secure, and the Bogus states.
def validationStateName:
  _name({"1": "Indeterminate", "2": "Insecure", "3": "Secure", "4": "BogusNoValidDNSKEY",
         "5": "BogusInvalidDenial", "6": "BogusUnableToGetDSs", "7": "BogusUnableToGetDNSKEYs",
         "8": "BogusSelfSignedDS", "9": "BogusNoRRSIG", "10": "BogusNoValidRRSIG",
         "11": "BogusMissingNegativeIndication", "12": "BogusSignatureNotYetValid",
         "13": "BogusSignatureExpired", "14": "BogusUnsupportedDNSKEYAlgo",
         "15": "BogusUnsupportedDSDigestType", "16": "BogusNoZoneKeyBitSet",
         "17": "BogusRevokedDNSKEY", "18": "BogusInvalidDNSKEYProtocol"}; "");

# The `event` of an element of `trace`: CustomEvent, ReqRecv, PCacheCheck, AnswerSent, SyncRes,
# and the script hooks (101 to 110).
def eventName:
  _name({"0": "CustomEvent", "1": "ReqRecv", "2": "PCacheCheck", "3": "AnswerSent",
         "100": "SyncRes", "101": "LuaGetTag", "102": "LuaGetTagFFI", "103": "LuaIPFilter",
         "104": "LuaPreRPZ", "105": "LuaPreResolve", "106": "LuaPreOutQuery",
         "107": "LuaPostResolve", "108": "LuaNoData", "109": "LuaNXDomain",
         "110": "LuaPostResolveFFI"}; "");

# `response.rcode`: the DNS response code, NOERROR, SERVFAIL, NXDOMAIN, ...; others RCODE<n>.
def rcodeName:
  _name({"0": "NOERROR", "1": "FORMERR", "2": "SERVFAIL", "3": "NXDOMAIN", "4": "NOTIMP",
         "5": "REFUSED", "6": "YXDOMAIN", "7": "YXRRSET", "8": "NXRRSET", "9": "NOTAUTH",
         "10": "NOTZONE", "11": "DSOTYPENI", "16": "BADVERS", "17": "BADKEY", "18": "BADTIME",
         "19": "BADMODE", "20": "BADNAME", "21": "BADALG", "22": "BADTRUNC",
         "23": "BADCOOKIE"}; "RCODE");

# `question.qType` and the `type` of a record: A, AAAA, MX, ...; others TYPE<n>, the generic
# text that DNS tools read back.
def qtypeName:
  _name({"1": "A", "2": "NS", "5": "CNAME", "6": "SOA", "12": "PTR", "13": "HINFO",
         "15": "MX", "16": "TXT", "17": "RP", "18": "AFSDB", "24": "SIG", "25": "KEY",
         "28": "AAAA", "29": "LOC", "33": "SRV", "35": "NAPTR", "36": "KX", "37": "CERT",
         "39": "DNAME", "41": "OPT", "42": "APL", "43": "DS", "44": "SSHFP", "45": "IPSECKEY",
         "46": "RRSIG", "47": "NSEC", "48": "DNSKEY", "49": "DHCID", "50": "NSEC3",
         "51": "NSEC3PARAM", "52": "TLSA", "53": "SMIMEA", "55": "HIP", "59": "CDS",
         "60": "CDNSKEY", "61": "OPENPGPKEY", "62": "CSYNC", "63": "ZONEMD", "64": "SVCB",
         "65": "HTTPS", "99": "SPF", "108": "EUI48", "109": "EUI64", "249": "TKEY",
         "250": "TSIG", "251": "IXFR", "252": "AXFR", "255": "ANY", "256": "URI",
         "257": "CAA"}; "TYPE");

# `question.qClass` and the `class` of a record: IN, CH, HS, NONE, ANY; others CLASS<n>.
def qclassName:
  _name({"1": "IN", "3": "CH", "4": "HS", "254": "NONE", "255": "ANY"}; "CLASS");

# Base64 text (standard alphabet, padded or not) to its bytes, an array of numbers. jq's own
# @base64d gives text, which cannot hold bytes that are not UTF-8.
def base64Bytes:
  def _sextet:
    if . >= 65 and . <= 90 then . - 65
    elif . >= 97 and . <= 122 then . - 71
    elif . >= 48 and . <= 57 then . + 4
    elif . == 43 then 62
    elif . == 47 then 63
    else error("not base64")
    end;
  [explode[] | select(. != 61) | _sextet] as $s
  | [range(0; $s | length; 4) as $i
     | $s[$i:$i + 4] as $g
     | ($g + [0, 0, 0] | .[0:4]) as $q
     | ((($q[0] * 64 + $q[1]) * 64 + $q[2]) * 64 + $q[3]) as $v
     | [($v / 65536 | floor) % 256, ($v / 256 | floor) % 256, $v % 256]
     | .[0:($g | length) - 1]
     | .[]];

# Hexadecimal text (the -d form's record data) to its bytes.
def hexBytes:
  def _nibble:
    if . >= 48 and . <= 57 then . - 48
    elif . >= 97 and . <= 102 then . - 87
    elif . >= 65 and . <= 70 then . - 55
    else error("not hexadecimal")
    end;
  explode | [range(0; length; 2) as $i | (.[$i] | _nibble) * 16 + (.[$i + 1] | _nibble)];

# Address text of 4 or 16 bytes: 192.0.2.1; 2001:db8::1 with the longest run of two or more
# zero groups shortened (the first of equal runs), and ::ffff:192.0.2.1 for a mapped IPv4
# address. null for any other length.
def addressText:
  def _hex4:
    if . == 0 then "0"
    else [recurse(if . >= 16 then (. / 16 | floor) else empty end) | . % 16]
         | reverse | map("0123456789abcdef"[.:. + 1]) | add
    end;
  if length == 4 then map(tostring) | join(".")
  elif length == 16 then
    . as $b
    | if $b[0:10] == [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] and $b[10:12] == [255, 255] then
        "::ffff:" + ($b[12:16] | map(tostring) | join("."))
      else
        [range(0; 8) as $i | $b[2 * $i] * 256 + $b[2 * $i + 1]] as $g
        # The longest run of zero groups: [start, length], the first of equal runs.
        | (reduce range(0; 8) as $i ({best: [0, 0], run: [0, 0]};
            if $g[$i] == 0 then
              .run = (if .run[1] == 0 then [$i, 1] else [.run[0], .run[1] + 1] end)
              | if .run[1] > .best[1] then .best = .run else . end
            else .run = [0, 0]
            end) | .best) as $z
        | if $z[1] < 2 then $g | map(_hex4) | join(":")
          else ($g[0:$z[0]] | map(_hex4) | join(":")) + "::"
               + ($g[$z[0] + $z[1]:] | map(_hex4) | join(":"))
          end
      end
  else null
  end;

# The address of an A or AAAA record of `response.rrs`, in either form (base64 in the default
# form, hexadecimal with -d); null for other records and for data of the wrong length. The two
# cannot be confused: base64 of 4 or 16 bytes ends in "=", which is no hexadecimal digit.
def rdataAddress:
  if (.type == 1 or .type == 28) and (.rdata | type) == "string" then
    (if (.rdata | length) == (if .type == 1 then 8 else 32 end)
        and (.rdata | test("^[0-9a-f]+$"))
     then .rdata | hexBytes
     else .rdata | base64Bytes
     end) as $bytes
    | if ($bytes | length) == (if .type == 1 then 4 else 16 end) then $bytes | addressText
      else null
      end
  else null
  end;

# One flat level of the columns that a table of DNS messages usually has, for databases that
# take one JSON object per row (ClickHouse's JSONEachRow, for one): the time in seconds and
# microseconds, the type, the question, the rcode, the client, the server, the protocol (by
# name) and the latency; the enumerations by number with their names beside them. Keys whose
# value is absent are left out, so that the database puts its column default there. Both forms
# give the same row: the full form (-d), which writes every field even when the message lacks
# it, is told by its keys, and its empty texts and a query's empty response count as absent.
# A message without a client (an outgoing query, an incoming response) has an empty from in the
# default form and a from_port of 0 in the full form: both count as absent in either form, as
# port 0 is no port a client sends from.
def _fullForm: has("time_sec") or has("message_id") or has("socket_protocol");
def _text: if . == "" then null else . end;
def _port: if . == 0 then null else . end;
def flat:
  if _fullForm then
    (.type == 2 or .type == 4) as $answered
    | {time: .time_sec, timeUsec: .time_usec, type, typeName: (.type | typeName),
       qName: (.question.qname | _text), qType: .question.qtype,
       qTypeName: (.question.qtype | qtypeName),
       rcode: (if $answered then .response.rcode else null end),
       rcodeName: (if $answered then .response.rcode | rcodeName else null end),
       client: (.from | _text), clientPort: (.from_port | _port), server: (.to | _text),
       serverIdentity: (.server_identity | _text),
       protocol: (.socket_protocol | socketProtocolName),
       latencyUsec: ._latencyUsec, offset: ._offset}
  else
    {time: .timeSec, timeUsec, type, typeName: (.type | typeName),
     qName: .question.qName, qType: .question.qType, qTypeName: (.question.qType | qtypeName),
     rcode: .response.rcode, rcodeName: (.response.rcode | rcodeName),
     client: (.from | _text), clientPort: (.fromPort | _port), server: .to, serverIdentity,
     protocol: (.socketProtocol | socketProtocolName),
     latencyUsec: ._latencyUsec, offset: ._offset}
  end
  | with_entries(select(.value != null));
