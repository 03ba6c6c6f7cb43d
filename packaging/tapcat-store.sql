-- The tables behind tapcat-store-load: run once on the ClickHouse server,
--   clickhouse-client --multiquery < /usr/share/tapcat/tapcat-store.sql
--
-- The loader inserts tapcat's JSON lines as JSONEachRow into dns.documents, which keeps nothing;
-- the view below takes the columns of each row as they arrive into dns.messages. Written for
-- ClickHouse 18.16 (Debian 12) and later.
CREATE DATABASE IF NOT EXISTS dns;

-- One row per message. A message inserted twice (a retried load, a sender that sent it twice,
-- two sinks fed by one server) is one row once ClickHouse has merged the parts that hold it:
-- rows with the same sorting key replace each other, and every column of the key comes from the
-- message itself. messageId with type tells the messages apart; tapcat's _offset cannot, as
-- it starts at 0 again at every start of tapcat. Read with FINAL for counts without duplicates.
CREATE TABLE IF NOT EXISTS dns.messages (
    sink String,              -- which tapcat wrote the row (the loader's second argument)
    time DateTime,            -- timeSec, the message time
    timeUsec UInt32,
    type UInt8,               -- 1 query, 2 response, ...
    typeName String,
    messageId String,         -- shared by a query and its response
    qName String,
    qType UInt16,
    qTypeName String,         -- '' where the message has no qType
    rcode UInt8,              -- 0 where the message has none (queries)
    rcodeName String,         -- '' where the message has no rcode
    client String,
    clientPort UInt16,
    server String,
    serverIdentity String,
    protocol String,          -- UDP, TCP, DOT, DOH, ...; '' where it is not set
    latencyUsec Int64,        -- 0 where there is none
    offset UInt64             -- _offset: the frame's place in what this sink received
) ENGINE = ReplacingMergeTree
PARTITION BY toDate(time)
ORDER BY (serverIdentity, time, timeUsec, messageId, type);

-- What the loader inserts: tapcat -L's lines, each with the sink's name added as a key (the
-- loader's second argument), read by clickhouse-client as JSONEachRow with
-- input_format_import_nested_json=1, so that question.qName is the key qName inside question,
-- and input_format_skip_unknown_fields=1, so that the keys not named here are passed over. The
-- JSON parser reads each key where it is, escapes and all: a key's text inside a value, or
-- the "type" of every record of response.rrs, is never taken for the message's. A key that is
-- absent gets its column's type default, 0 or ''; the three whose names must tell absent from
-- 0 are Nullable. type is a UInt8 here as in dns.messages: the view must write it by its own
-- name, and ClickHouse would then read the name's expression from the converted value too.
CREATE TABLE IF NOT EXISTS dns.documents (
    sink String,
    timeSec UInt64,
    timeUsec UInt32,
    type UInt8,
    messageId String,
    `question.qName` String,
    `question.qType` Nullable(UInt64),
    `response.rcode` Nullable(UInt64),
    `from` String,
    fromPort UInt64,
    `to` String,
    serverIdentity String,
    socketProtocol Nullable(UInt64),
    _latencyUsec Int64,
    _offset UInt64
) ENGINE = Null;

-- How the view stores the client's address (the key "from") in dns.messages.client: the one
-- row of this table, read at every insert, so that a change holds from the next insert on.
--   full    as tapcat wrote it, the default (this file writes it where the table is empty);
--   prefix  IPv4 to its /24 (192.0.2.0), IPv6 to its /48 (2001:db8:10::);
--   hash    32 hexadecimal digits, the first 16 bytes of SHA-256(key || SHA-256(key || address)),
--           one value for one address as long as the key stays the same. The key, at least 16
--           bytes, is a secret: without it the hashes of all 2^32 IPv4 addresses are soon made and
--           matched. (The outer hash because this ClickHouse has no HMAC.)
-- The full address is then in no column: it goes through dns.documents, which keeps nothing.
-- Anything else (no row, two rows, an unknown mode, a key too short for hash) refuses every
-- insert rather than store an address unmasked: the loader tries again, its files wait.
-- The table is in a database of its own, so that the users who read dns.messages may be kept
-- from the key (allow_databases in users.xml), and the loaders' user allowed both. The
-- cookbook ("Client addresses, masked") shows how to give the key as data, never in the text
-- of a query, which the server may log.
CREATE DATABASE IF NOT EXISTS dns_private;
CREATE TABLE IF NOT EXISTS dns_private.client_privacy (
    mode String,
    key String
) ENGINE = TinyLog;
INSERT INTO dns_private.client_privacy SELECT 'full', '' WHERE (SELECT count() FROM dns_private.client_privacy) = 0;

-- The names are the jq module's (tapcat.jq), unknown numbers included. The lists of the
-- schema's enumerations are written by tools/gen-schema, the DNS names by hand. The key joins
-- each row as a column, never as a constant of the query: ClickHouse writes constants, the
-- results of subqueries among them, into its log and its error messages. Of the two ways to
-- mask, the one not chosen is given '' in place of its input, a constant that ClickHouse hashes
-- or masks once per insert rather than once per row; with full, the address goes through as it
-- is.
CREATE MATERIALIZED VIEW IF NOT EXISTS dns.documents_to_messages TO dns.messages AS
WITH
    (SELECT count() FROM dns_private.client_privacy) AS clientSettings,
    (SELECT any(mode) FROM dns_private.client_privacy) AS clientMode,
    (SELECT min(length(key)) FROM dns_private.client_privacy) AS clientKeyLength,
    if(clientMode = 'full', '', `from`) AS maskedFrom,
    if(clientMode = 'prefix', `from`, '') AS prefixFrom,
    if(clientMode = 'hash', `from`, '') AS hashFrom,
    if(clientMode = 'hash', key, '') AS hashKey
SELECT
    sink,
    toDateTime(timeSec) AS time,
    timeUsec,
    type,
    transform(type,
        -- Generated by tools/gen-schema from schema/dnsmessage.proto (Type); do not edit.
        [1, 2, 3, 4],
        ['DNSQueryType', 'DNSResponseType', 'DNSOutgoingQueryType', 'DNSIncomingResponseType'],
        -- End of the lines generated by tools/gen-schema.
        toString(type)) AS typeName,
    messageId,
    `question.qName` AS qName,
    toUInt16(ifNull(`question.qType`, 0)) AS qType,
    if(isNull(`question.qType`), '', transform(assumeNotNull(`question.qType`),
        [1, 2, 5, 6, 12, 13, 15, 16, 17, 18, 24, 25, 28, 29, 33, 35, 36, 37, 39, 41, 42, 43, 44,
         45, 46, 47, 48, 49, 50, 51, 52, 53, 55, 59, 60, 61, 62, 63, 64, 65, 99, 108, 109, 249,
         250, 251, 252, 255, 256, 257],
        ['A', 'NS', 'CNAME', 'SOA', 'PTR', 'HINFO', 'MX', 'TXT', 'RP', 'AFSDB', 'SIG', 'KEY',
         'AAAA', 'LOC', 'SRV', 'NAPTR', 'KX', 'CERT', 'DNAME', 'OPT', 'APL', 'DS', 'SSHFP',
         'IPSECKEY', 'RRSIG', 'NSEC', 'DNSKEY', 'DHCID', 'NSEC3', 'NSEC3PARAM', 'TLSA', 'SMIMEA',
         'HIP', 'CDS', 'CDNSKEY', 'OPENPGPKEY', 'CSYNC', 'ZONEMD', 'SVCB', 'HTTPS', 'SPF', 'EUI48',
         'EUI64', 'TKEY', 'TSIG', 'IXFR', 'AXFR', 'ANY', 'URI', 'CAA'],
        concat('TYPE', toString(assumeNotNull(`question.qType`))))) AS qTypeName,
    toUInt8(ifNull(`response.rcode`, 0)) AS rcode,
    if(isNull(`response.rcode`), '', transform(assumeNotNull(`response.rcode`),
        [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23],
        ['NOERROR', 'FORMERR', 'SERVFAIL', 'NXDOMAIN', 'NOTIMP', 'REFUSED', 'YXDOMAIN', 'YXRRSET',
         'NXRRSET', 'NOTAUTH', 'NOTZONE', 'DSOTYPENI', 'BADVERS', 'BADKEY', 'BADTIME', 'BADMODE',
         'BADNAME', 'BADALG', 'BADTRUNC', 'BADCOOKIE'],
        concat('RCODE', toString(assumeNotNull(`response.rcode`))))) AS rcodeName,
    if(throwIf(clientSettings != 1 OR clientMode NOT IN ('full', 'prefix', 'hash')
               OR (clientMode = 'hash' AND clientKeyLength < 16)) = 0,
       if(clientMode = 'full', `from`,
          if(maskedFrom = '', '',
             if(clientMode = 'prefix',
                if(position(prefixFrom, ':') > 0,
                   cutIPv6(IPv6StringToNum(prefixFrom), 10, 0),
                   IPv4NumToString(bitAnd(IPv4StringToNum(prefixFrom), 0xFFFFFF00))),
                lower(hex(substring(SHA256(concat(hashKey, SHA256(concat(hashKey, hashFrom)))), 1, 16)))))),
       '') AS client,
    toUInt16(fromPort) AS clientPort,
    `to` AS server,
    serverIdentity,
    if(isNull(socketProtocol), '', transform(assumeNotNull(socketProtocol),
        -- Generated by tools/gen-schema from schema/dnsmessage.proto (SocketProtocol); do not edit.
        [1, 2, 3, 4, 5, 6],
        ['UDP', 'TCP', 'DOT', 'DOH', 'DNSCryptUDP', 'DNSCryptTCP'],
        -- End of the lines generated by tools/gen-schema.
        toString(assumeNotNull(socketProtocol)))) AS protocol,
    _latencyUsec AS latencyUsec,
    _offset AS offset
FROM dns.documents CROSS JOIN dns_private.client_privacy;
