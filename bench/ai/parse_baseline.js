// The baseline for the event-stream reader: npm eventsource-parser reading
// the same bytes, fed in the same 64 KiB pieces. Prints the events and the
// median milliseconds of five runs.
'use strict';
const fs = require('fs');
const { createParser } = require('eventsource-parser');

const bytes = fs.readFileSync(process.argv[2]);
const piece = 64 * 1024;
const times = [];
let events = 0;
for (let run = 0; run < 5; ++run) {
    events = 0;
    const start = process.hrtime.bigint();
    const parser = createParser({ onEvent: (e) => { JSON.parse(e.data); ++events; } });
    const decoder = new TextDecoder();
    for (let i = 0; i < bytes.length; i += piece)
        parser.feed(decoder.decode(bytes.subarray(i, i + piece), { stream: true }));
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ events, ms: times[2] }));
