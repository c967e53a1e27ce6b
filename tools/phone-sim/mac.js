'use strict';
// A Mac played with node:crypto: its identity (device id, Ed25519 and X25519
// keys, also in the stored form of the app's identity.json), the QR payloads
// and signed pairing requests it sends, and the shared secret it derives
// from the phone's reply. The pairing tests use it, and so does the run
// command, which pairs the simulator this way before the app starts.

const crypto = require('node:crypto');
const { canonicalJson, deriveSharedSecret, rawPublic } = require('./pairing');

// DER prefixes of a raw 32-byte private key in PKCS #8 form.
const ED25519_PKCS8 = Buffer.from('302e020100300506032b657004220420', 'hex');
const X25519_PKCS8 = Buffer.from('302e020100300506032b656e04220420', 'hex');

function rawPrivate(keyObject) {
  return keyObject.export({ format: 'der', type: 'pkcs8' }).subarray(-32);
}

function pairFromRaw(prefix, rawB64) {
  const raw = Buffer.from(String(rawB64), 'base64');
  if (raw.length !== 32) throw new Error('a stored key is not 32 bytes');
  const privateKey = crypto.createPrivateKey({ key: Buffer.concat([prefix, raw]), format: 'der', type: 'pkcs8' });
  return { privateKey, publicKey: crypto.createPublicKey(privateKey) };
}

// A Mac with new keys, or with the keys of `stored` ({deviceId,
// signingKeyRaw, agreementKeyRaw}, as identity.json holds them).
function makeMac(deviceId = 'MAC-0001', { name = 'Test Mac', stored } = {}) {
  const signing = stored ? pairFromRaw(ED25519_PKCS8, stored.signingKeyRaw) : crypto.generateKeyPairSync('ed25519');
  const agreement = stored ? pairFromRaw(X25519_PKCS8, stored.agreementKeyRaw) : crypto.generateKeyPairSync('x25519');
  if (stored) deviceId = stored.deviceId;
  const publicKey = rawPublic(signing.publicKey).toString('base64');
  const x25519PublicKey = rawPublic(agreement.publicKey).toString('base64');
  const sign = (bytes) => crypto.sign(null, bytes, signing.privateKey).toString('base64');
  return {
    deviceId,
    name,
    agreement,
    publicKey,
    x25519PublicKey,
    // identity.json's members, in the order the app writes them.
    stored() {
      return {
        deviceId,
        signingKeyRaw: rawPrivate(signing.privateKey).toString('base64'),
        agreementKeyRaw: rawPrivate(agreement.privateKey).toString('base64'),
      };
    },
    qrPayload(overrides = {}) {
      const p = Object.assign({ d: deviceId, k: publicKey, n: crypto.randomUUID().toUpperCase(), t: Date.now(), x: x25519PublicKey }, overrides);
      const s = sign(canonicalJson({ d: p.d, k: p.k, n: p.n, t: p.t, x: p.x }));
      return JSON.stringify(Object.assign({}, p, { s, name, v: 1 }));
    },
    request({ pin = '123456', qrNonce, timestamp = Date.now(), nonce = crypto.randomUUID().toUpperCase(), tamper } = {}) {
      const signed = { deviceId, nonce, pin, publicKey: this.publicKey, timestamp, x25519PublicKey: this.x25519PublicKey };
      if (qrNonce !== undefined) signed.qrNonce = qrNonce;
      const body = Object.assign({}, signed, { displayName: name, signature: sign(canonicalJson(signed)) });
      if (tamper) tamper(body);
      return body;
    },
    // The 32-byte secret shared with the phone that answered `result`.
    sharedSecret(result) {
      return deriveSharedSecret(agreement.privateKey, Buffer.from(result.x25519PublicKey, 'base64'), deviceId, result.deviceId);
    },
  };
}

module.exports = { makeMac };
