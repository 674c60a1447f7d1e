// An independent multicast DNS client for the responder tests, built on the
// npm packages multicast-dns and dns-packet. Run it only inside a test's
// private network namespace.
//
//   node mdns_peer.js query NAME TYPE [WAIT_MS]   asks with multicast-dns
//   node mdns_peer.js raw HEX [WAIT_MS]            sends these query bytes
//   node mdns_peer.js listen [WAIT_MS]             only listens
//   node mdns_peer.js decode HEX                   decodes one packet
//
// Prints "ready" once its socket listens, then one JSON line per response
// packet received (queries are left out) until WAIT_MS (default 1500) has
// passed: {hex, flags, answers: [{name, type, class, flush, ttl, data}]},
// where TXT data is the record's bytes in hexadecimal, SRV data
// {priority, weight, port, target}, and other data as dns-packet gives it;
// `flags` are dns-packet's (the QR bit is `type`: "response").

'use strict';

const dgram = require('dgram');
const packet = require('dns-packet');

function describe(decoded, raw) {
    return {
        hex: raw ? raw.toString('hex') : undefined,
        type: decoded.type,
        flags: decoded.flags,
        questions: decoded.questions.length,
        answers: decoded.answers.map((a) => {
            let data = a.data;
            if (a.type === 'TXT') {
                const items = Array.isArray(a.data) ? a.data : [a.data];
                data = Buffer.concat(items.map((b) => Buffer.concat([Buffer.from([b.length]), Buffer.from(b)])))
                    .toString('hex');
            } else if (Buffer.isBuffer(data)) {
                data = data.toString('hex');
            }
            return { name: a.name, type: a.type, class: a.class, flush: !!a.flush, ttl: a.ttl, data };
        }),
    };
}

function print(obj) {
    process.stdout.write(JSON.stringify(obj) + '\n');
}

const [mode, ...args] = process.argv.slice(2);

if (mode === 'decode') {
    print('ready');
    const raw = Buffer.from(args[0], 'hex');
    print(describe(packet.decode(raw), raw));
    process.exit(0);
}

if (mode === 'query') {
    const [name, type, waitText] = args;
    const wait = Number(waitText || 1500);
    const mdns = require('multicast-dns')({ loopback: true, reuseAddr: true });
    mdns.on('response', (response) => print(describe(response, null)));
    mdns.on('ready', () => {
        print('ready');
        mdns.query({ questions: [{ name, type }] });
        setTimeout(() => mdns.destroy(() => process.exit(0)), wait);
    });
    mdns.on('error', (e) => {
        print({ error: String(e) });
        process.exit(1);
    });
} else if (mode === 'raw' || mode === 'listen') {
    const query = mode === 'raw' ? Buffer.from(args[0], 'hex') : null;
    const wait = Number((mode === 'raw' ? args[1] : args[0]) || 1500);
    const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
    socket.on('message', (message) => {
        if (query && message.equals(query))
            return; // our own query, looped back
        let decoded;
        try {
            decoded = packet.decode(message);
        } catch (e) {
            print({ undecodable: message.toString('hex'), error: String(e) });
            return;
        }
        if (decoded.type === 'response')
            print(describe(decoded, message));
    });
    socket.on('error', (e) => {
        print({ error: String(e) });
        process.exit(1);
    });
    socket.bind(5353, () => {
        socket.addMembership('224.0.0.251');
        socket.setMulticastTTL(255);
        socket.setMulticastLoopback(true);
        print('ready');
        if (query)
            socket.send(query, 5353, '224.0.0.251');
        setTimeout(() => {
            socket.close();
            process.exit(0);
        }, wait);
    });
} else {
    process.stderr.write('usage: mdns_peer.js query NAME TYPE [WAIT_MS] | raw HEX [WAIT_MS] | listen [WAIT_MS] | decode HEX\n');
    process.exit(2);
}
