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

-- The names are the jq module's (tapcat.jq), unknown numbers included.
CREATE MATERIALIZED VIEW IF NOT EXISTS dns.documents_to_messages TO dns.messages AS
SELECT
    sink,
    toDateTime(timeSec) AS time,
    timeUsec,
    type,
    transform(type, [1, 2, 3, 4],
        ['DNSQueryType', 'DNSResponseType', 'DNSOutgoingQueryType', 'DNSIncomingResponseType'],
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
    `from` AS client,
    toUInt16(fromPort) AS clientPort,
    `to` AS server,
    serverIdentity,
    if(isNull(socketProtocol), '', transform(assumeNotNull(socketProtocol), [1, 2, 3, 4, 5, 6],
        ['UDP', 'TCP', 'DOT', 'DOH', 'DNSCryptUDP', 'DNSCryptTCP'],
        toString(assumeNotNull(socketProtocol)))) AS protocol,
    _latencyUsec AS latencyUsec,
    _offset AS offset
FROM dns.documents;
