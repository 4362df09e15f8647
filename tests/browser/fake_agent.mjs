// A scripted agent for the console's browser test: opens the control channel with a token,
// sends the given messages as text frames and stays connected until closed. It answers the
// server's close frame as an agent does; other frames (heartbeat acks) are dropped.
import crypto from 'node:crypto';
import net from 'node:net';

// A masked frame of the client: opcode 1 is text, 8 is close.
function frame(opcode, payload) {
  const mask = crypto.randomBytes(4);
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x80 | opcode, 0x80 | payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 0x80 | 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  const masked = Buffer.alloc(payload.length);
  for (let i = 0; i < payload.length; i++) masked[i] = payload[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, masked]);
}

// The server's frames are not masked. Returns the first whole frame and the rest, or null.
function nextFrame(buffer) {
  if (buffer.length < 2) return null;
  let length = buffer[1] & 0x7f, offset = 2;
  if (length === 126) {
    if (buffer.length < 4) return null;
    length = buffer.readUInt16BE(2);
    offset = 4;
  } else if (length === 127) {
    if (buffer.length < 10) return null;
    length = Number(buffer.readBigUInt64BE(2));
    offset = 10;
  }
  if (buffer.length < offset + length) return null;
  return {opcode: buffer[0] & 0x0f, payload: buffer.subarray(offset, offset + length),
          rest: buffer.subarray(offset + length)};
}

export function connectFakeAgent(port, token, messages, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const key = crypto.randomBytes(16).toString('base64');
    let head = '';
    let upgraded = false;
    let frames = Buffer.alloc(0);
    const drain = () => {
      for (let f = nextFrame(frames); f; f = nextFrame(frames)) {
        frames = f.rest;
        if (f.opcode === 8) socket.end(frame(8, f.payload));
      }
    };
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error('the fake agent got no upgrade in time'));
    }, timeoutMs);
    socket.on('connect', () => {
      socket.write(`GET /ws/agent/control?token=${token} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
        `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\n` +
        'Sec-WebSocket-Version: 13\r\n\r\n');
    });
    socket.on('data', chunk => {
      if (upgraded) {
        frames = Buffer.concat([frames, chunk]);
        drain();
        return;
      }
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      // Bytes after the response head are frames already.
      frames = Buffer.from(head.slice(head.indexOf('\r\n\r\n') + 4), 'latin1');
      clearTimeout(timer);
      if (!head.startsWith('HTTP/1.1 101')) {
        socket.destroy();
        reject(new Error(`upgrade refused: ${head.split('\r\n')[0]}`));
        return;
      }
      upgraded = true;
      for (const m of messages) {
        socket.write(frame(1, Buffer.from(typeof m === 'string' ? m : JSON.stringify(m), 'utf8')));
      }
      drain();
      resolve({close: () => socket.destroy()});
    });
    socket.on('error', err => {
      clearTimeout(timer);
      if (!upgraded) reject(err);
    });
  });
}
