'use strict';
// Tiny PNG encoder for the simulator's screenshots and camera pictures.
// Only what we need: 8-bit RGB, no interlace, filter 0 on every row.

const zlib = require('node:zlib');

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// pixel(x, y) returns [r, g, b] with each component 0..255.
function encodePng(width, height, pixel) {
  const stride = width * 3 + 1;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    raw[y * stride] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      const o = y * stride + 1 + x * 3;
      raw[o] = r;
      raw[o + 1] = g;
      raw[o + 2] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // colour type: RGB
  ihdr[10] = 0;
  ihdr[11] = 0;
  ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A phone-screen-like picture: status bar, app bar, a few cards.
function phoneScreenPng(pixelRatio = 1) {
  const width = Math.max(1, Math.round(120 * pixelRatio));
  const height = Math.max(1, Math.round(260 * pixelRatio));
  const statusBar = Math.round(height * 0.05);
  const appBar = statusBar + Math.round(height * 0.09);
  const margin = Math.round(width * 0.06);
  const cardHeight = Math.round(height * 0.14);
  const gap = Math.round(height * 0.03);
  const png = encodePng(width, height, (x, y) => {
    if (y < statusBar) return [32, 33, 36];
    if (y < appBar) return [59, 110, 245];
    const inBody = y - appBar - gap;
    if (inBody >= 0 && x >= margin && x < width - margin) {
      const slot = inBody % (cardHeight + gap);
      if (slot < cardHeight) {
        const line = Math.floor((slot / cardHeight) * 5);
        if ((line === 1 || line === 3) && x < width - margin * 3) return [200, 203, 210];
        return [255, 255, 255];
      }
    }
    return [244, 245, 247];
  });
  return { png, width, height };
}

// A camera-like picture: a soft colour gradient.
function cameraPng() {
  const width = 64;
  const height = 48;
  const png = encodePng(width, height, (x, y) => [
    Math.round((x / (width - 1)) * 255),
    Math.round((y / (height - 1)) * 200) + 30,
    160,
  ]);
  return { png, width, height };
}

module.exports = { crc32, encodePng, phoneScreenPng, cameraPng };
