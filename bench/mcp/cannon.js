// One bounded autocannon run against a loopback URL; prints its figures as
// JSON on one line. Refuses any host other than 127.0.0.1.
'use strict';
const autocannon = require('autocannon');

const [url, connections, seconds] = process.argv.slice(2);
if (new URL(url).hostname !== '127.0.0.1') {
    console.error('cannon.js: only 127.0.0.1 is allowed');
    process.exit(2);
}
const errorKinds = {};
const instance = autocannon({ url, connections: Number(connections), duration: Number(seconds), timeout: 10 }, (err, r) => {
    if (err) {
        console.error(String(err));
        process.exit(1);
    }
    console.log(JSON.stringify({
        rps: r.requests.average,
        p50: r.latency.p50,
        p99: r.latency.p99,
        requests: r.requests.total,
        bytesPerSec: r.throughput.average,
        errors: r.errors,
        timeouts: r.timeouts,
        non2xx: r.non2xx,
        errorKinds,
    }));
});
instance.on('reqError', (e) => {
    const kind = (e && (e.code || e.message)) || 'unknown';
    errorKinds[kind] = (errorKinds[kind] || 0) + 1;
});
