// An independent sender for the TLV8 pair-setup tests: fast-srp-hap does the
// client's side of SRP-6a; TLV8, HKDF, ChaCha20-Poly1305 and Ed25519 are
// Node's own. One TCP connection to the receiver for the whole run.
//
//   node srp_peer.js PORT [LOCAL_ADDRESS]
//
// stdin: one JSON command per line; stdout: one JSON answer per line.
//   {"op":"post","path":P,"body_hex":H}     any request; the raw reply
//   {"op":"m1","b_leading_zero":true}        M1; keeps salt and B of every M2;
//                                            with "b_leading_zero" repeats M1
//                                            until B does (true) or does not
//                                            (false) start with a zero byte
//   {"op":"m3","pin":"1234","challenge":i,"want":"A_zero|S_zero"}
//                                            M3 with a fresh a against the
//                                            latest (or the i-th) M2; "want"
//                                            draws a until A or S (padded to
//                                            384 bytes) starts with a zero
//                                            byte; checks M4
//   {"op":"m5","receiver_pk":H,"sign":"valid|none|bad","key_len":32,
//    "identifier":"..."}                     M5 with a new Ed25519 key; opens
//                                            and checks M6
//
// fast-srp-hap hashes A, B and S padded to 384 bytes; a leading zero byte in
// one of them is where that differs from the minimal form.
"use strict";
const net = require("net");
const crypto = require("crypto");
const readline = require("readline");
const { SRP, SrpClient } = require("fast-srp-hap");

const port = Number(process.argv[2]);
const socket = net.connect({ port, host: "127.0.0.1", localAddress: process.argv[3] || undefined });
socket.setNoDelay(true);
let inbox = Buffer.alloc(0);
let waiting = null;

socket.on("data", (chunk) => {
    inbox = Buffer.concat([inbox, chunk]);
    pump();
});

function pump() {
    if (!waiting) return;
    const end = inbox.indexOf("\r\n\r\n");
    if (end < 0) return;
    const head = inbox.subarray(0, end).toString("latin1").split("\r\n");
    const headers = {};
    for (const line of head.slice(1)) {
        const i = line.indexOf(":");
        headers[line.slice(0, i)] = line.slice(i + 1).trim();
    }
    const length = Number(headers["Content-Length"] || 0);
    if (inbox.length < end + 4 + length) return;
    const body = inbox.subarray(end + 4, end + 4 + length);
    inbox = inbox.subarray(end + 4 + length);
    const done = waiting;
    waiting = null;
    done({ status: Number(head[0].split(" ")[1]), statusLine: head[0], headers, body });
}

function post(path, body) {
    return new Promise((resolve) => {
        waiting = resolve;
        // One write, so that no request waits on a delayed acknowledgement.
        socket.write(Buffer.concat([Buffer.from(`POST ${path} HTTP/1.1\r\nContent-Type: application/octet-stream\r\n` +
                                                `Content-Length: ${body.length}\r\n\r\n`), body]));
        pump();
    });
}

function tlvEncode(items) {
    const parts = [];
    for (const [type, value] of items) {
        if (value.length === 0) parts.push(Buffer.from([type, 0]));
        for (let off = 0; off < value.length; off += 255) {
            const piece = value.subarray(off, Math.min(off + 255, value.length));
            parts.push(Buffer.from([type, piece.length]), piece);
        }
    }
    return Buffer.concat(parts);
}

// Joined values by type, plus the fragments in wire order.
function tlvDecode(buf) {
    const items = {};
    const fragments = [];
    let p = 0;
    while (p + 2 <= buf.length) {
        const type = buf[p], len = buf[p + 1];
        if (p + 2 + len > buf.length) throw new Error("truncated TLV8 item");
        const value = buf.subarray(p + 2, p + 2 + len);
        items[type] = items[type] ? Buffer.concat([items[type], value]) : Buffer.from(value);
        fragments.push([type, len]);
        p += 2 + len;
    }
    if (p !== buf.length) throw new Error("trailing bytes after TLV8 items");
    return { items, fragments };
}

const hexItems = (items) => Object.fromEntries(Object.entries(items).map(([t, v]) => [t, v.toString("hex")]));
const hkdf = (key, salt, info) => Buffer.from(crypto.hkdfSync("sha512", key, Buffer.from(salt), Buffer.from(info), 32));
const nonce = (label) => Buffer.concat([Buffer.alloc(4), Buffer.from(label)]);

function seal(key, label, plain) {
    const c = crypto.createCipheriv("chacha20-poly1305", key, nonce(label), { authTagLength: 16 });
    return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

function open(key, label, sealed) {
    const d = crypto.createDecipheriv("chacha20-poly1305", key, nonce(label), { authTagLength: 16 });
    d.setAuthTag(sealed.subarray(sealed.length - 16));
    return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

function rawPublic(keyObject) {
    return Buffer.from(keyObject.export({ format: "jwk" }).x, "base64url");
}

function publicFromRaw(raw) {
    return crypto.createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: raw.toString("base64url") }, format: "jwk" });
}

const state = { challenges: [], K: null };

// Plain arithmetic for drawing an a with a wanted property; fast-srp-hap
// still does the exchange itself.
const hap = SRP.params.hap;
const N = BigInt("0x" + hap.N.toString(16));
const big = (buf) => BigInt("0x" + (buf.toString("hex") || "0"));
const pad = (n) => Buffer.from(n.toString(16).padStart(768, "0"), "hex");
const bytes = (n) => { const h = n.toString(16); return Buffer.from(h.length % 2 ? "0" + h : h, "hex"); };
const sha512 = (...parts) => crypto.createHash("sha512").update(Buffer.concat(parts)).digest();
const LEADING_ZERO_BOUND = 1n << 3064n; // below it, the 384-byte form starts with 0x00

function bigPow(base, exponent) {
    let result = 1n;
    for (base %= N; exponent > 0n; exponent >>= 1n) {
        if (exponent & 1n) result = (result * base) % N;
        base = (base * base) % N;
    }
    return result;
}

// base^exponent mod N through OpenSSL (a Diffie-Hellman object over N); pure
// JavaScript would take seconds for the few hundred draws S needs. Made on
// first use: creating it checks N, which takes about a second.
let dhOverN = null;
function opensslPow(base, exponent) {
    if (!dhOverN) dhOverN = crypto.createDiffieHellman(pad(N), Buffer.from([5]));
    dhOverN.setPrivateKey(bytes(exponent));
    return big(dhOverN.computeSecret(pad(base)));
}

function drawA(challenge, pin, want) {
    // Consecutive values a0, a0 + 1, ...: A advances by one multiplication by g.
    const a0 = big(crypto.randomBytes(32)) | (1n << 255n);
    let A = bigPow(5n, a0);
    const Bn = big(challenge.B);
    let x, base;
    if (want === "S_zero") {
        x = big(sha512(challenge.salt, sha512(Buffer.from("Pair-Setup:" + pin))));
        const k = big(sha512(pad(N), pad(5n)));
        base = (((Bn - k * bigPow(5n, x)) % N) + N) % N;
    }
    for (let i = 0n; i < 20000n; ++i, A = (A * 5n) % N) {
        const a = a0 + i;
        if (want === "A_zero" && A < LEADING_ZERO_BOUND) return bytes(a);
        if (want === "S_zero") {
            const u = big(sha512(pad(A), pad(Bn)));
            if (opensslPow(base, a + u * x) < LEADING_ZERO_BOUND) return bytes(a);
        }
    }
    throw new Error("no a found for " + want);
}

async function run(cmd) {
    switch (cmd.op) {
    case "post": {
        const r = await post(cmd.path, Buffer.from(cmd.body_hex || "", "hex"));
        return { status: r.status, status_line: r.statusLine, headers: r.headers, body_hex: r.body.toString("hex") };
    }
    case "m1": {
        let r, items, fragments, B, tries = 0;
        do {
            r = await post("/pair-setup", tlvEncode([[0, Buffer.from([0])], [6, Buffer.from([1])]]));
            ({ items, fragments } = tlvDecode(r.body));
            B = items[3] || null;
            state.challenges.push({ salt: items[2] || null, B });
        } while (typeof cmd.b_leading_zero === "boolean" && B && (B[0] === 0) !== cmd.b_leading_zero
                 && ++tries < 5000);
        return { status: r.status, content_type: r.headers["Content-Type"], items: hexItems(items), fragments,
                 body_hex: r.body.toString("hex"), b_leading_zero: B ? B[0] === 0 : null,
                 index: state.challenges.length - 1 };
    }
    case "m3": {
        const challenge = state.challenges[cmd.challenge === undefined ? state.challenges.length - 1 : cmd.challenge];
        const a = cmd.want ? drawA(challenge, cmd.pin, cmd.want) : crypto.randomBytes(32);
        const client = new SrpClient(hap, challenge.salt, Buffer.from("Pair-Setup"), Buffer.from(cmd.pin), a);
        const A = client.computeA();
        client.setB(challenge.B);
        const M1 = client.computeM1();
        const r = await post("/pair-setup", tlvEncode([[6, Buffer.from([3])], [3, A], [4, M1]]));
        const { items } = tlvDecode(r.body);
        let m2_ok = false;
        if (items[4]) {
            try { client.checkM2(items[4]); m2_ok = true; } catch (e) { m2_ok = false; }
        }
        state.K = client.computeK();
        return { status: r.status, items: hexItems(items), body_hex: r.body.toString("hex"), m2_ok,
                 leading_zero: { A: A[0] === 0, B: challenge.B[0] === 0, S: client._S[0] === 0 },
                 secrets: { K: state.K.toString("hex"), S: client._S.toString("hex"),
                            x: client._x.toBuffer(true).toString("hex"), M1: M1.toString("hex"),
                            password_hex: Buffer.from(cmd.pin).toString("hex") } };
    }
    case "m5": {
        const SK = hkdf(state.K, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
        const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
        let ltpk = rawPublic(publicKey);
        const keyLen = cmd.key_len === undefined ? 32 : cmd.key_len;
        ltpk = keyLen <= 32 ? ltpk.subarray(0, keyLen) : Buffer.concat([ltpk, Buffer.alloc(keyLen - 32, 7)]);
        const id = Buffer.from(cmd.identifier || "0E6C4A52-7F3B-4C1D-9A8E-3B5F2D1C0A99");
        const X = hkdf(state.K, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info");
        const items = [[1, id], [3, ltpk]];
        if (cmd.sign !== "none") {
            const signed = cmd.sign === "bad" ? Buffer.concat([X, Buffer.from("other"), ltpk])
                                               : Buffer.concat([X, id, ltpk]);
            items.push([10, crypto.sign(null, signed, privateKey)]);
        }
        const r = await post("/pair-setup", tlvEncode([[6, Buffer.from([5])], [5, seal(SK, "PS-Msg05", tlvEncode(items))]]));
        const reply = tlvDecode(r.body);
        const out = { status: r.status, items: hexItems(reply.items), body_hex: r.body.toString("hex"),
                      controller_pk: ltpk.toString("hex"), secrets: { SK: SK.toString("hex") } };
        if (reply.items[5]) {
            const sub = tlvDecode(open(SK, "PS-Msg06", reply.items[5])).items;
            const AX = hkdf(state.K, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info");
            const receiverPk = Buffer.from(cmd.receiver_pk || "", "hex");
            const signed = Buffer.concat([AX, sub[1], sub[3]]);
            out.m6 = {
                identifier: sub[1].toString("utf8"),
                pk: sub[3].toString("hex"),
                signature_length: sub[10].length,
                // Checked with the key the receiver publishes, not the one it sent.
                signature_ok: receiverPk.length === 32 && crypto.verify(null, signed, publicFromRaw(receiverPk), sub[10]),
            };
        }
        return out;
    }
    default:
        throw new Error("unknown op " + cmd.op);
    }
}

const lines = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on("line", (line) => {
    if (!line.trim()) return;
    queue = queue.then(async () => {
        let answer;
        try {
            answer = await run(JSON.parse(line));
        } catch (e) {
            answer = { error: String(e && e.stack || e) };
        }
        process.stdout.write(JSON.stringify(answer) + "\n");
    });
});
lines.on("close", () => queue.then(() => { socket.destroy(); process.exit(0); }));
socket.on("error", (e) => {
    process.stdout.write(JSON.stringify({ error: "socket: " + e.message }) + "\n");
    process.exit(1);
});
