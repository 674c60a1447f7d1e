// A stand-in for the web service's account interface, for every online
// test: accounts, expiring and rotating tokens, profiles, portal tokens,
// OAuth code exchange with PKCE (checked with the npm package
// pkce-challenge), scripted replies (any status, "detail" strings and
// arrays, delays, dropped connections) and a record of every request as the
// peer saw it.
//
// The AI endpoints answer as server-sent events written by the npm package
// better-sse (one "data: " line of JSON per event), spend the account's
// tokens, refund undone edit commands and take AI content reports. A rule
// can instead stream its own events through better-sse, or raw frames
// encoded by the npm package eventsource-encoder (or raw text), cut into
// pieces at the byte offsets the test chooses.
//
// With an upstream set, it becomes a recording pass-through: every request
// no rule answers goes on to another service (the program's local account
// service, say) and its answer comes back unchanged, while the record of
// requests still holds what the peer sent.
//
// Started on 127.0.0.1 with a port chosen by the system; the first line on
// stdout is "PORT <n>". It is driven by JSON commands on stdin, one per
// line, each answered by one JSON line on stdout (see `commands` below).
'use strict';

const http = require('http');
const crypto = require('crypto');
const readline = require('readline');
const { verifyChallenge } = require('pkce-challenge');
const { createSession } = require('better-sse');
const { encode: encodeEvent } = require('eventsource-encoder');

const state = {
    accounts: new Map(),      // email -> account
    access: new Map(),        // access token -> { email, expiresAt }
    refresh: new Map(),       // refresh token -> email
    revoked: [],              // refresh tokens revoked by /auth/logout
    codes: new Map(),         // OAuth code -> { provider, email, challenge }
    portalTokens: [],
    requests: [],
    rules: [],
    expiresIn: 900,
    rotation: true,
    tokensNested: false,      // sign-in replies carry their tokens under "tokens"
    aiAnswer: { chunks: ['Hel', 'lo'], cost: 5, interval_ms: 0 },
    usage: new Map(),         // usage id -> { email, cost, refunded }
    reports: [],
};

const AI_STREAMS = new Set(['/api/v1/ai/analyse', '/api/v1/ai/ask', '/api/v1/ai/smart-extract',
                            '/api/v1/ai/edit_command', '/api/v1/ai/polish-script']);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Events through better-sse. Its own "data:" field has no space after the
// colon; the service's streams have one, so the serializer adds it unless a
// rule asks for the library's plain form.
async function streamEvents(req, res, events, opts) {
    const withSpace = opts.space === undefined ? true : !!opts.space;
    const session = await createSession(req, res, {
        serializer: (d) => (withSpace ? ' ' : '') + JSON.stringify(d), retry: null, keepAlive: null,
    });
    for (const event of events) {
        if (opts.interval_ms) await sleep(opts.interval_ms);
        if (!session.isConnected) return;
        session.push(event);
    }
    if (opts.hang_ms) await sleep(opts.hang_ms);
    res.end();
}

// Raw bytes cut at the given offsets, each piece flushed on its own.
async function streamRaw(res, bytes, opts) {
    res.writeHead(opts.status || 200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.flushHeaders();
    const cuts = [...new Set((opts.cuts || []).filter((c) => c > 0 && c < bytes.length))].sort((a, b) => a - b);
    let from = 0;
    for (const cut of [...cuts, bytes.length]) {
        if (from > 0 || opts.interval_ms) await sleep(opts.interval_ms || 15);
        if (res.destroyed) return;
        res.write(bytes.subarray(from, cut));
        from = cut;
    }
    if (opts.hang_ms) await sleep(opts.hang_ms);
    if (opts.drop_at_end) { res.socket.destroy(); return; }
    res.end();
}

function ruleBytes(rule) {
    if (rule.long_line) return Buffer.concat([Buffer.from('data: '), Buffer.alloc(rule.long_line, 'x')]);
    if (rule.frames) return Buffer.from(rule.frames.map((f) => encodeEvent(f)).join(''), 'utf8');
    if (rule.raw_base64 !== undefined) return Buffer.from(rule.raw_base64, 'base64');
    return Buffer.from(rule.raw, 'utf8');
}

// The AI answer of a signed-in account: chunks, then done with the new
// balance; an error event 402 when the account has no tokens left.
async function answerAi(req, res, path, account) {
    if (account.tokens_remaining <= 0) {
        await streamEvents(req, res, [{ type: 'error', code: 402, message: 'Insufficient tokens' }], {});
        return;
    }
    const answer = state.aiAnswer;
    const cost = Math.min(answer.cost, account.tokens_remaining);
    account.tokens_remaining -= cost;
    const done = { type: 'done', tokens_remaining: account.tokens_remaining, input_tokens: 12, output_tokens: 3 };
    if (path === '/api/v1/ai/edit_command') {
        done.usage_id = 'use_' + crypto.randomBytes(6).toString('hex');
        state.usage.set(done.usage_id, { email: account.email, cost, refunded: false });
    }
    const events = answer.chunks.map((text) => ({ type: 'chunk', text }));
    events.push(done);
    await streamEvents(req, res, events, { interval_ms: answer.interval_ms });
}

function token(prefix) {
    return prefix + '_' + crypto.randomBytes(18).toString('base64url');
}

function issueTokens(email, expiresIn) {
    const lifetime = expiresIn === undefined ? state.expiresIn : expiresIn;
    const access = token('at');
    const refresh = token('rt');
    state.access.set(access, { email, expiresAt: Date.now() + lifetime * 1000 });
    state.refresh.set(refresh, email);
    return { access_token: access, refresh_token: refresh, expires_in: lifetime, token_type: 'bearer' };
}

function profileOf(account) {
    return {
        user_id: account.user_id,
        email: account.email,
        display_name: account.display_name,
        tokens_remaining: account.tokens_remaining,
        monthly_remaining: account.monthly_remaining,
        bonus_tokens: account.bonus_tokens,
        monthly_token_limit: account.monthly_token_limit,
    };
}

function addAccount(spec) {
    const account = {
        user_id: spec.user_id || 'u_' + crypto.randomBytes(6).toString('hex'),
        email: spec.email,
        password: spec.password || '',
        display_name: spec.display_name || '',
        tokens_remaining: spec.tokens_remaining === undefined ? 480 : spec.tokens_remaining,
        monthly_remaining: spec.monthly_remaining === undefined ? 450 : spec.monthly_remaining,
        bonus_tokens: spec.bonus_tokens === undefined ? 30 : spec.bonus_tokens,
        monthly_token_limit: spec.monthly_token_limit === undefined ? 500 : spec.monthly_token_limit,
    };
    state.accounts.set(account.email, account);
    return account;
}

function signInReply(email) {
    const tokens = issueTokens(email);
    const user = profileOf(state.accounts.get(email));
    return state.tokensNested ? { tokens, user } : Object.assign({ user }, tokens);
}

function bearerAccount(req) {
    const header = req.headers['authorization'] || '';
    const m = /^Bearer (.*)$/.exec(header);
    if (!m) return null;
    const entry = state.access.get(m[1]);
    if (!entry || entry.expiresAt <= Date.now()) return null;
    return state.accounts.get(entry.email) || null;
}

// The service's own behaviour, when no rule answers first.
async function handle(method, path, req, body) {
    const json = (() => { try { return JSON.parse(body || '{}'); } catch (e) { return null; } })();
    if (json === null) return [400, { detail: 'Body is not JSON' }];
    const key = method + ' ' + path;
    switch (key) {
    case 'POST /api/v1/auth/register': {
        const missing = ['email', 'password'].filter((f) => !json[f]);
        if (missing.length)
            return [422, { detail: missing.map((f) => ({ loc: ['body', f], msg: 'field required', type: 'value_error.missing' })) }];
        if (state.accounts.has(json.email)) return [400, { detail: 'Email already registered' }];
        addAccount({ email: json.email, password: json.password, display_name: json.display_name });
        return [201, signInReply(json.email)];
    }
    case 'POST /api/v1/auth/login': {
        const account = state.accounts.get(json.email);
        if (!account || account.password !== json.password) return [401, { detail: 'Invalid email or password' }];
        return [200, signInReply(json.email)];
    }
    case 'POST /api/v1/auth/refresh': {
        const email = state.refresh.get(json.refresh_token);
        if (!email) return [401, { detail: 'Invalid or expired refresh token' }];
        const tokens = issueTokens(email);
        if (state.rotation) {
            state.refresh.delete(json.refresh_token);
        } else {
            state.refresh.delete(tokens.refresh_token);
            tokens.refresh_token = json.refresh_token;
        }
        return [200, tokens];
    }
    case 'POST /api/v1/auth/logout': {
        if (json.refresh_token && state.refresh.has(json.refresh_token)) {
            state.refresh.delete(json.refresh_token);
            state.revoked.push(json.refresh_token);
        }
        return [200, { ok: true }];
    }
    case 'POST /api/v1/auth/password-reset':
        return [200, { message: 'If the address is registered, a reset link is on its way.' }];
    case 'GET /api/v1/auth/me': {
        const account = bearerAccount(req);
        if (!account) return [401, { detail: 'Not authenticated' }];
        return [200, profileOf(account)];
    }
    case 'POST /api/v1/auth/portal-token': {
        if (!bearerAccount(req)) return [401, { detail: 'Not authenticated' }];
        const portal = token('pt');
        state.portalTokens.push(portal);
        return [200, { portal_token: portal, expires_in: 60 }];
    }
    case 'POST /api/v1/analytics/events':
        // Anonymous: batches carry the device id, never an account.
        if (!json.device_id || !Array.isArray(json.events)) return [422, { detail: 'device_id and events required' }];
        return [200, { accepted: json.events.length }];
    case 'POST /api/v1/ai/edit_command/undo_refund': {
        const account = bearerAccount(req);
        if (!account) return [401, { detail: 'Not authenticated' }];
        const usage = state.usage.get(json.usage_id);
        if (!usage || usage.refunded || usage.email !== account.email)
            return [200, { refunded: false, tokens_remaining: account.tokens_remaining }];
        usage.refunded = true;
        account.tokens_remaining += usage.cost;
        return [200, { refunded: true, tokens_remaining: account.tokens_remaining }];
    }
    case 'POST /api/v1/ai/report':
        state.reports.push({ body: json, authorization: req.headers['authorization'] || '' });
        return [201, { id: 'rep_' + state.reports.length }];
    case 'POST /api/v1/sessions/sync':
    case 'POST /api/v1/analytics/link-device':
        if (!bearerAccount(req)) return [401, { detail: 'Not authenticated' }];
        return [200, { ok: true }];
    default:
        break;
    }
    const oauth = /^POST \/api\/v1\/auth\/oauth\/([a-z]+)$/.exec(key);
    if (oauth) {
        const entry = state.codes.get(json.code);
        if (!entry || entry.provider !== oauth[1]) return [400, { detail: 'Invalid authorization code' }];
        state.codes.delete(json.code);
        if (entry.challenge && !(await verifyChallenge(json.code_verifier || '', entry.challenge)))
            return [400, { detail: 'PKCE verification failed' }];
        if (!state.accounts.has(entry.email)) addAccount({ email: entry.email });
        return [200, signInReply(entry.email)];
    }
    return [404, { detail: 'Not Found' }];
}

function authorize(spec) {
    const code = token('code');
    state.codes.set(code, { provider: spec.provider, email: spec.email, challenge: spec.challenge || '' });
    return code;
}

function matchRule(method, path) {
    for (let i = 0; i < state.rules.length; ++i) {
        const rule = state.rules[i];
        if ((rule.method || '*') !== '*' && rule.method !== method) continue;
        if (rule.path !== path) continue;
        // A rule answers once unless it says how often (-1: always).
        if (rule.times === undefined) rule.times = 1;
        if (rule.times !== -1) {
            rule.times -= 1;
            if (rule.times <= 0) state.rules.splice(i, 1);
        }
        return rule;
    }
    return null;
}

function send(res, status, body, headers) {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, Object.assign({ 'Content-Type': typeof body === 'string' ? 'text/html' : 'application/json',
                                          'Content-Length': Buffer.byteLength(text) }, headers || {}));
    res.end(text);
}

// The request as it came, to the upstream service; its answer (status,
// headers, body) back to the peer. An upstream that cannot be reached is a
// 502, as a gateway would answer.
function passOn(req, res, url, body) {
    const target = new URL(url.pathname + url.search, state.upstream);
    const headers = Object.assign({}, req.headers, { host: target.host });
    delete headers['content-length'];
    headers['content-length'] = Buffer.byteLength(body);
    const out = http.request(target, { method: req.method, headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
    });
    out.on('error', (e) => send(res, 502, { detail: 'upstream: ' + e.message }));
    out.end(body);
}

const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
        const body = Buffer.concat(chunks).toString('utf8');
        const url = new URL(req.url, 'http://127.0.0.1');
        const path = url.pathname;
        if (path === '/_fake/authorize') {
            // The stand-in browser's way to the "provider": a code for the query it was given.
            const q = url.searchParams;
            const provider = q.get('provider') || 'google';
            const code = authorize({ provider, email: q.get('email') || 'oauth.user@example.com',
                                     challenge: q.get('code_challenge') || '' });
            send(res, 200, { code });
            return;
        }
        state.requests.push({
            method: req.method, path, query: url.search, http_version: req.httpVersion,
            headers: req.headers, body, body_length: Buffer.byteLength(body), time: Date.now(),
        });
        const rule = matchRule(req.method, path);
        const respond = async () => {
            if (rule && rule.drop) { req.socket.destroy(); return; }
            if (rule && rule.events) { await streamEvents(req, res, rule.events, rule); return; }
            if (rule && (rule.frames || rule.long_line || rule.raw !== undefined || rule.raw_base64 !== undefined)) {
                await streamRaw(res, ruleBytes(rule), rule);
                return;
            }
            if (state.upstream && !rule) { passOn(req, res, url, body); return; }
            if (req.method === 'POST' && AI_STREAMS.has(path) && !(rule && !rule.pass)) {
                const account = bearerAccount(req);
                if (!account) { send(res, 401, { detail: 'Not authenticated' }); return; }
                await answerAi(req, res, path, account);
                return;
            }
            if (rule && !rule.pass) { send(res, rule.status || 200, rule.body === undefined ? {} : rule.body, rule.headers); return; }
            const [status, reply] = await handle(req.method, path, req, body);
            send(res, status, reply);
        };
        const delay = rule ? rule.delay_ms || 0 : 0;
        if (delay > 0) setTimeout(respond, delay); else respond();
    });
});
server.keepAliveTimeout = 1000;

const commands = {
    // {"cmd":"account", email, password, display_name, tokens_remaining, ...}
    account: (c) => ({ account: profileOf(addAccount(c)) }),
    // {"cmd":"tokens", email, expires_in}: tokens issued directly
    tokens: (c) => issueTokens(c.email, c.expires_in),
    // {"cmd":"config", expires_in, rotation, tokens_nested}
    config: (c) => {
        if (c.expires_in !== undefined) state.expiresIn = c.expires_in;
        if (c.rotation !== undefined) state.rotation = !!c.rotation;
        if (c.tokens_nested !== undefined) state.tokensNested = !!c.tokens_nested;
        return {};
    },
    // {"cmd":"script", rules:[{method, path, status, body, headers, delay_ms, drop, pass, times}]}
    script: (c) => { state.rules.push(...(c.rules || [])); return { rules: state.rules.length }; },
    clear_script: () => { state.rules = []; return {}; },
    // {"cmd":"upstream", url}: requests no rule answers go on to that service ("" ends it).
    upstream: (c) => { state.upstream = c.url || null; return {}; },
    // Every access token issued so far stops working (an expired session).
    expire_access: () => { state.access.clear(); return {}; },
    // {"cmd":"authorize", provider, email, challenge}: an authorization code.
    authorize: (c) => ({ code: authorize(c) }),
    // {"cmd":"ai_answer", chunks, cost, interval_ms}: what the AI endpoints stream
    ai_answer: (c) => { state.aiAnswer = Object.assign({}, state.aiAnswer, c); delete state.aiAnswer.cmd; return {}; },
    // {"cmd":"set_tokens", email, tokens_remaining}
    set_tokens: (c) => { state.accounts.get(c.email).tokens_remaining = c.tokens_remaining; return {}; },
    account_state: (c) => ({ account: profileOf(state.accounts.get(c.email)) }),
    reports: () => ({ reports: state.reports }),
    // Every edit command's usage id as answered, with whether it was refunded.
    usage: () => ({ usage: [...state.usage].map(([id, u]) => ({ usage_id: id, email: u.email, cost: u.cost,
                                                                refunded: u.refunded })) }),
    requests: () => ({ requests: state.requests }),
    clear_requests: () => { state.requests = []; return {}; },
    state: () => ({ refresh_tokens: [...state.refresh.keys()], revoked: state.revoked,
                    portal_tokens: state.portalTokens, codes: state.codes.size }),
};

server.listen(0, '127.0.0.1', () => {
    process.stdout.write('PORT ' + server.address().port + '\n');
    const rl = readline.createInterface({ input: process.stdin });
    rl.on('line', (line) => {
        let reply;
        try {
            const c = JSON.parse(line);
            const fn = commands[c.cmd];
            reply = fn ? Object.assign({ ok: true }, fn(c)) : { ok: false, error: 'unknown command ' + c.cmd };
        } catch (e) {
            reply = { ok: false, error: String(e) };
        }
        process.stdout.write(JSON.stringify(reply) + '\n');
    });
    rl.on('close', () => process.exit(0));
});
