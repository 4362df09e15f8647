// A scripted agent for the console's browser test: opens the control channel with a token,
// sends the given messages as text frames and stays connected until closed. What the server
// sends back (heartbeat acks) is read and dropped.
import crypto from 'node:crypto';
import net from 'node:net';

function textFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  const mask = crypto.randomBytes(4);
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x81, 0x80 | payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 0x80 | 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  const masked = Buffer.alloc(payload.length);
  for (let i = 0; i < payload.length; i++) masked[i] = payload[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, masked]);
}

export function connectFakeAgent(port, token, messages, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const key = crypto.randomBytes(16).toString('base64');
    let head = '';
    let upgraded = false;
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
      if (upgraded) return;  // frames from the server: not needed here
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      clearTimeout(timer);
      if (!head.startsWith('HTTP/1.1 101')) {
        socket.destroy();
        reject(new Error(`upgrade refused: ${head.split('\r\n')[0]}`));
        return;
      }
      upgraded = true;
      for (const m of messages) socket.write(textFrame(typeof m === 'string' ? m : JSON.stringify(m)));
      resolve({close: () => socket.destroy()});
    });
    socket.on('error', err => {
      clearTimeout(timer);
      if (!upgraded) reject(err);
    });
  });
}
