// Checks PKCE pairs with the npm package pkce-challenge: reads a JSON list
// of [verifier, challenge] pairs as its argument, prints a JSON list of
// booleans.
'use strict';
const { verifyChallenge } = require('pkce-challenge');

(async () => {
    const pairs = JSON.parse(process.argv[2]);
    const out = [];
    for (const [verifier, challenge] of pairs)
        out.push(await verifyChallenge(verifier, challenge));
    process.stdout.write(JSON.stringify(out) + '\n');
})();
