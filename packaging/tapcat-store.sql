-- The tables behind tapcat-store-load: run once on the ClickHouse server,
--   clickhouse-client --multiquery < /usr/share/tapcat/tapcat-store.sql
--
-- The loader inserts tapcat's JSON lines as they are into dns.lines, which keeps nothing; the
-- view below reads each line as it arrives and writes its columns into dns.messages. Written for
-- ClickHouse 18.16 (Debian 12) and later: it uses visitParamExtract*, not JSONExtract*.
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

-- What the loader inserts: the sink's name and one line of tapcat -L.
CREATE TABLE IF NOT EXISTS dns.lines (
    sink String,
    line String
) ENGINE = Null;

-- visitParamExtract* finds a key at any depth and takes its first occurrence. That is the
-- message's own for every key read here but "type", as each of them occurs once in a document.
-- Every record of response.rrs has a "type" too: the message's is read from the end of the line,
-- where it always is, as keys are sorted at every level and no other top-level key sorts after
-- it. The names are the jq module's (tapcat.jq), unknown numbers included.
CREATE MATERIALIZED VIEW IF NOT EXISTS dns.lines_to_messages TO dns.messages AS
WITH
    toUInt64OrZero(extract(line, '"type":([0-9]+)[}]$')) AS typeNumber,
    visitParamExtractUInt(line, 'qType') AS qTypeNumber,
    visitParamExtractUInt(line, 'rcode') AS rcodeNumber,
    visitParamExtractUInt(line, 'socketProtocol') AS protocolNumber
SELECT
    sink,
    toDateTime(visitParamExtractUInt(line, 'timeSec')) AS time,
    toUInt32(visitParamExtractUInt(line, 'timeUsec')) AS timeUsec,
    toUInt8(typeNumber) AS type,
    transform(typeNumber, [1, 2, 3, 4],
        ['DNSQueryType', 'DNSResponseType', 'DNSOutgoingQueryType', 'DNSIncomingResponseType'],
        toString(typeNumber)) AS typeName,
    visitParamExtractString(line, 'messageId') AS messageId,
    visitParamExtractString(line, 'qName') AS qName,
    toUInt16(qTypeNumber) AS qType,
    if(visitParamHas(line, 'qType'), transform(qTypeNumber,
        [1, 2, 5, 6, 12, 13, 15, 16, 17, 18, 24, 25, 28, 29, 33, 35, 36, 37, 39, 41, 42, 43, 44,
         45, 46, 47, 48, 49, 50, 51, 52, 53, 55, 59, 60, 61, 62, 63, 64, 65, 99, 108, 109, 249,
         250, 251, 252, 255, 256, 257],
        ['A', 'NS', 'CNAME', 'SOA', 'PTR', 'HINFO', 'MX', 'TXT', 'RP', 'AFSDB', 'SIG', 'KEY',
         'AAAA', 'LOC', 'SRV', 'NAPTR', 'KX', 'CERT', 'DNAME', 'OPT', 'APL', 'DS', 'SSHFP',
         'IPSECKEY', 'RRSIG', 'NSEC', 'DNSKEY', 'DHCID', 'NSEC3', 'NSEC3PARAM', 'TLSA', 'SMIMEA',
         'HIP', 'CDS', 'CDNSKEY', 'OPENPGPKEY', 'CSYNC', 'ZONEMD', 'SVCB', 'HTTPS', 'SPF', 'EUI48',
         'EUI64', 'TKEY', 'TSIG', 'IXFR', 'AXFR', 'ANY', 'URI', 'CAA'],
        concat('TYPE', toString(qTypeNumber))), '') AS qTypeName,
    toUInt8(rcodeNumber) AS rcode,
    if(visitParamHas(line, 'rcode'), transform(rcodeNumber,
        [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23],
        ['NOERROR', 'FORMERR', 'SERVFAIL', 'NXDOMAIN', 'NOTIMP', 'REFUSED', 'YXDOMAIN', 'YXRRSET',
         'NXRRSET', 'NOTAUTH', 'NOTZONE', 'DSOTYPENI', 'BADVERS', 'BADKEY', 'BADTIME', 'BADMODE',
         'BADNAME', 'BADALG', 'BADTRUNC', 'BADCOOKIE'],
        concat('RCODE', toString(rcodeNumber))), '') AS rcodeName,
    visitParamExtractString(line, 'from') AS client,
    toUInt16(visitParamExtractUInt(line, 'fromPort')) AS clientPort,
    visitParamExtractString(line, 'to') AS server,
    visitParamExtractString(line, 'serverIdentity') AS serverIdentity,
    if(visitParamHas(line, 'socketProtocol'), transform(protocolNumber, [1, 2, 3, 4, 5, 6],
        ['UDP', 'TCP', 'DOT', 'DOH', 'DNSCryptUDP', 'DNSCryptTCP'], toString(protocolNumber)),
        '') AS protocol,
    visitParamExtractInt(line, '_latencyUsec') AS latencyUsec,
    visitParamExtractUInt(line, '_offset') AS offset
FROM dns.lines;
