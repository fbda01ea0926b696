// A TCP relay between a server and its MariaDB that can lose the answer to a COMMIT: the
// statement reaches the database and runs, then that connection closes before the reply gets
// back, as when the database's host dies at that moment. It reads the client's half of the
// MySQL protocol (plain TCP, no TLS or compression) packet by packet.
import net from 'node:net';

const kComQuery = 0x03;

/**
 * Listens on a loopback port in front of `database` ({ host, port, ... }). Returns
 * { database, cutNextCommit(), close() }: `database` is the same one reached through the relay;
 * cutNextCommit() resolves once the next COMMIT sent through the relay has run and its
 * connection was closed unanswered.
 */
export async function commitCutter(database) {
  const waiting = []; // resolvers of cutNextCommit, one per COMMIT to cut
  const sockets = new Set();
  const relay = net.createServer((client) => {
    const upstream = net.connect(database.port, database.host);
    for (const socket of [client, upstream]) {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => {});
    }
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
    let buffered = Buffer.alloc(0);
    let cutting = null;
    client.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      while (buffered.length >= 4) {
        const length = buffered.readUIntLE(0, 3);
        if (buffered.length < 4 + length) break;
        const packet = buffered.subarray(0, 4 + length);
        buffered = buffered.subarray(4 + length);
        const query = packet[4] === kComQuery ? packet.subarray(5).toString('latin1').trim() : '';
        if (!cutting && waiting.length > 0 && /^commit$/i.test(query)) cutting = waiting.shift();
        upstream.write(packet);
      }
    });
    upstream.on('data', (chunk) => {
      if (!cutting) {
        client.write(chunk);
        return;
      }
      // The reply to the COMMIT: the transaction is done, and its answer is lost.
      client.destroy();
      upstream.destroy();
      cutting();
    });
  });
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  return {
    database: { ...database, host: '127.0.0.1', port: relay.address().port },
    cutNextCommit: () => new Promise((resolve) => waiting.push(resolve)),
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => relay.close(resolve));
    },
  };
}
