'use strict';
// The phone's pairing endpoint, POST /mcp/v1/pair, written independently of
// the Mac's code with node:crypto only.
//
// A Mac pairs by the 6-digit PIN the phone shows (setPin) or by the nonce of
// the QR code the phone scanned (scanQr). The request is checked the way the
// phone checks it: the Ed25519 signature over the canonical JSON of the
// signed members under the request's own "publicKey", the age of "timestamp",
// a nonce never seen before, then the PIN or the scanned QR nonce. On success
// the phone derives the 32-byte shared secret (X25519 with the Mac's key,
// HKDF-SHA256 with the salt "QUILLOR-PAIR-V1" and the two device ids sorted
// and joined as info) and from then on accepts the Mac's pairing token.

const crypto = require('node:crypto');

const SECRET_SALT = Buffer.from('QUILLOR-PAIR-V1', 'ascii');
const MAX_AGE_MS = 5 * 60 * 1000;
const PIN_TTL_MS = 5 * 60 * 1000;
const MAX_PIN_FAILURES = 5;
const QR_MARKER = '__qr__';

// DER prefixes of a raw 32-byte public key in SubjectPublicKeyInfo form.
const ED25519_SPKI = Buffer.from('302a300506032b6570032100', 'hex');
const X25519_SPKI = Buffer.from('302a300506032b656e032100', 'hex');

const STD_B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// A refusal: HTTP status, the phone's error code and the message the Mac shows.
class PairRefusal extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

function decodeB64(text) {
  if (typeof text !== 'string' || !STD_B64.test(text)) return null;
  return Buffer.from(text, 'base64');
}

function publicKey(prefix, raw) {
  if (!raw || raw.length !== 32) return null;
  try {
    return crypto.createPublicKey({ key: Buffer.concat([prefix, raw]), format: 'der', type: 'spki' });
  } catch {
    return null;
  }
}

// A text as the Mac quotes it in the signed form: only backslash, double
// quote, line feed, carriage return and tab are escaped.
function quote(text) {
  return '"' + text.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n')
    .replace(/\r/g, '\\r').replace(/\t/g, '\\t') + '"';
}

function sortedJson(v) {
  if (Array.isArray(v)) return '[' + v.map(sortedJson).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + sortedJson(v[k])).join(',') + '}';
  }
  return JSON.stringify(v);
}

// The canonical byte string of a map: entries sorted by key, texts quoted as
// above, integers in decimal, lists and maps as compact JSON with sorted
// keys, anything else as its plain text in double quotes.
function canonicalJson(map) {
  const parts = Object.keys(map).sort().map((k) => {
    const v = map[k];
    let text;
    if (typeof v === 'string') text = quote(v);
    else if (Number.isInteger(v)) text = String(v);
    else if (v !== null && typeof v === 'object') text = sortedJson(v);
    else text = `"${String(v)}"`;
    return quote(k) + ':' + text;
  });
  return Buffer.from('{' + parts.join(',') + '}', 'utf8');
}

function verifySignature(publicKeyB64, message, signatureB64) {
  const key = publicKey(ED25519_SPKI, decodeB64(publicKeyB64));
  const sig = decodeB64(signatureB64);
  if (!key || !sig || sig.length !== 64) return false;
  try {
    return crypto.verify(null, message, key, sig);
  } catch {
    return false;
  }
}

// Constant-time comparison of two texts of any length.
function safeEqual(a, b) {
  const da = crypto.createHash('sha256').update(String(a), 'utf8').digest();
  const db = crypto.createHash('sha256').update(String(b), 'utf8').digest();
  return crypto.timingSafeEqual(da, db);
}

// The pairing secret of two devices: X25519, then HKDF-SHA256 with the
// sorted device ids as info.
function deriveSharedSecret(privateKey, peerX25519Raw, idA, idB) {
  const peer = publicKey(X25519_SPKI, peerX25519Raw);
  if (!peer) throw new PairRefusal(400, 'invalid_args', 'x25519PublicKey is not a 32-byte X25519 key');
  let agreement;
  try {
    agreement = crypto.diffieHellman({ privateKey, publicKey: peer });
  } catch {
    throw new PairRefusal(400, 'invalid_args', 'key agreement failed');
  }
  const ids = [idA, idB].sort((x, y) => Buffer.compare(Buffer.from(x, 'utf8'), Buffer.from(y, 'utf8')));
  return Buffer.from(crypto.hkdfSync('sha256', agreement, SECRET_SALT, Buffer.from(ids.join(''), 'utf8'), 32));
}

function rawPublic(keyObject) {
  return keyObject.export({ format: 'der', type: 'spki' }).subarray(-32);
}

class PairingEndpoint {
  // options: phoneDeviceId() (function), displayName, addresses (list or
  // null: the reply leaves them out), now() (ms), onPaired({sharedSecret,
  // macDeviceId}) called after a successful pairing.
  constructor(options = {}) {
    this.phoneDeviceId = options.phoneDeviceId || (() => 'SIM-PHONE-0001');
    this.displayName = options.displayName === undefined ? 'Simulated Phone' : options.displayName;
    this.addresses = options.addresses === undefined ? ['127.0.0.1'] : options.addresses;
    this.now = options.now || Date.now;
    this.onPaired = options.onPaired || (() => {});
    this.signing = crypto.generateKeyPairSync('ed25519');
    this.agreement = crypto.generateKeyPairSync('x25519');
    this.reset();
  }

  reset() {
    this.pin = null;
    this.pinExpiresAt = 0;
    this.pinFailures = 0;
    this.scanned = new Map(); // QR nonce -> { macDeviceId, publicKey }
    this.usedNonces = new Set();
    this.lastPairing = null;
  }

  // Shows a PIN (a fresh random one when none is given) for ttlMs.
  setPin(pin, ttlMs = PIN_TTL_MS) {
    if (pin === undefined || pin === null) pin = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
    if (typeof pin !== 'string' || pin === '') throw new Error('"pin" must be a non-empty string');
    if (!(Number.isFinite(ttlMs) && ttlMs > 0)) throw new Error('"ttlMs" must be a positive number');
    this.pin = pin;
    this.pinExpiresAt = this.now() + ttlMs;
    this.pinFailures = 0;
    return { pin, expiresAt: this.pinExpiresAt };
  }

  // The camera read the QR payload text: its signature is checked and its
  // nonce pre-authorises one QR pairing by that Mac.
  scanQr(payloadText) {
    let p;
    try {
      p = typeof payloadText === 'string' ? JSON.parse(payloadText) : payloadText;
    } catch (err) {
      throw new Error(`QR payload is not JSON: ${err.message}`);
    }
    if (p === null || typeof p !== 'object' || p.v !== 1) throw new Error('QR payload of an unknown version');
    for (const k of ['d', 'k', 'n', 'x', 's']) {
      if (typeof p[k] !== 'string' || p[k] === '') throw new Error(`QR payload without "${k}"`);
    }
    if (!Number.isInteger(p.t)) throw new Error('QR payload without an integer "t"');
    const signed = canonicalJson({ d: p.d, k: p.k, n: p.n, t: p.t, x: p.x });
    if (!verifySignature(p.k, signed, p.s)) throw new Error('QR payload signature does not verify');
    if (Math.abs(this.now() - p.t) > MAX_AGE_MS) throw new Error('QR code expired');
    this.scanned.set(p.n, { macDeviceId: p.d, publicKey: p.k });
    return { macDeviceId: p.d, nonce: p.n, name: p.name };
  }

  // Handles one pairing request body; returns the reply's "result" or throws
  // a PairRefusal.
  pair(body) {
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      throw new PairRefusal(400, 'invalid_args', 'pairing request is not a JSON object');
    }
    for (const k of ['deviceId', 'nonce', 'pin', 'publicKey', 'x25519PublicKey', 'signature']) {
      if (typeof body[k] !== 'string' || body[k] === '') {
        throw new PairRefusal(400, 'invalid_args', `pairing request without "${k}"`);
      }
    }
    if (!Number.isInteger(body.timestamp)) throw new PairRefusal(400, 'invalid_args', 'pairing request without an integer "timestamp"');
    const viaQr = body.pin === QR_MARKER;
    if (viaQr && (typeof body.qrNonce !== 'string' || body.qrNonce === '')) {
      throw new PairRefusal(400, 'invalid_args', 'QR pairing request without "qrNonce"');
    }

    const signed = {
      deviceId: body.deviceId,
      nonce: body.nonce,
      pin: body.pin,
      publicKey: body.publicKey,
      timestamp: body.timestamp,
      x25519PublicKey: body.x25519PublicKey,
    };
    if (viaQr) signed.qrNonce = body.qrNonce;
    if (!verifySignature(body.publicKey, canonicalJson(signed), body.signature)) {
      throw new PairRefusal(403, 'permission_denied', 'signature verification failed');
    }
    if (Math.abs(this.now() - body.timestamp) > MAX_AGE_MS) {
      throw new PairRefusal(403, 'permission_denied', 'pairing request expired');
    }
    if (this.usedNonces.has(body.nonce)) {
      throw new PairRefusal(409, 'conflict', 'nonce already used');
    }
    this.usedNonces.add(body.nonce);

    if (viaQr) {
      const scan = this.scanned.get(body.qrNonce);
      if (!scan) {
        throw new PairRefusal(403, 'permission_denied', 'QR code not scanned yet: no pre-authorization for this QR nonce');
      }
      if (scan.macDeviceId !== body.deviceId || scan.publicKey !== body.publicKey) {
        throw new PairRefusal(403, 'permission_denied', 'QR pre-authorization belongs to another Mac');
      }
    } else {
      if (this.pin === null) throw new PairRefusal(403, 'permission_denied', 'no pairing PIN is shown on the phone');
      if (this.now() > this.pinExpiresAt) throw new PairRefusal(403, 'permission_denied', 'PIN expired');
      if (this.pinFailures >= MAX_PIN_FAILURES) {
        throw new PairRefusal(429, 'rate_limited', 'too many wrong PINs; show a new PIN');
      }
      if (!safeEqual(body.pin, this.pin)) {
        this.pinFailures += 1;
        throw new PairRefusal(403, 'permission_denied', 'invalid PIN');
      }
    }

    const phoneId = this.phoneDeviceId();
    const secret = deriveSharedSecret(this.agreement.privateKey, decodeB64(body.x25519PublicKey), phoneId, body.deviceId);
    // The PIN and the QR code are single-use.
    if (viaQr) this.scanned.delete(body.qrNonce);
    else this.pin = null;
    const sharedSecret = secret.toString('base64');
    this.lastPairing = { macDeviceId: body.deviceId, macName: body.displayName, viaQr, sharedSecret };
    this.onPaired({ sharedSecret, macDeviceId: body.deviceId });

    const result = {
      deviceId: phoneId,
      publicKey: rawPublic(this.signing.publicKey).toString('base64'),
      x25519PublicKey: rawPublic(this.agreement.publicKey).toString('base64'),
    };
    if (this.displayName !== null) result.displayName = this.displayName;
    if (this.addresses !== null) result.addresses = this.addresses.slice();
    return result;
  }

  // What a test may read back: never the secret itself, only whether one is set.
  info() {
    return {
      pinShown: this.pin !== null,
      scannedNonces: [...this.scanned.keys()],
      lastPairing: this.lastPairing
        ? { macDeviceId: this.lastPairing.macDeviceId, macName: this.lastPairing.macName, viaQr: this.lastPairing.viaQr }
        : null,
    };
  }

  // The control routes: POST pair/pin {pin?, ttlMs?}, POST pair/scan {payload},
  // POST pair/options {displayName?, addresses?}, GET pair.
  control(key, body) {
    switch (key) {
      case 'POST pair/pin':
        return this.setPin(body.pin, body.ttlMs === undefined ? PIN_TTL_MS : body.ttlMs);
      case 'POST pair/scan':
        return this.scanQr(body.payload);
      case 'POST pair/options':
        if ('displayName' in body) this.displayName = body.displayName;
        if ('addresses' in body) this.addresses = body.addresses;
        return this.info();
      case 'GET pair':
        return { pairing: this.info() };
      default:
        return undefined;
    }
  }
}

module.exports = { PairingEndpoint, PairRefusal, canonicalJson, deriveSharedSecret, verifySignature, rawPublic };
