// Small model files made on the fly for the import tests.

export function objCube() {
  const v = [];
  for (const x of [-1, 1]) for (const y of [0, 2]) for (const z of [-1, 1]) v.push(`v ${x} ${y} ${z}`);
  // Vertex order: index = x*4 + y*2 + z (+1 for OBJ).
  const f = [[1, 3, 4, 2], [5, 6, 8, 7], [1, 2, 6, 5], [3, 7, 8, 4], [1, 5, 7, 3], [2, 4, 8, 6]];
  return v.join("\n") + "\n" + f.map((q) => `f ${q.join(" ")}`).join("\n") + "\n";
}

/** A UV sphere as OBJ text with about 2·rings·segments triangles. */
export function objSphere(rings, segments) {
  const lines = [];
  for (let r = 0; r <= rings; r++) {
    const phi = (Math.PI * r) / rings;
    for (let s = 0; s < segments; s++) {
      const th = (2 * Math.PI * s) / segments;
      lines.push(`v ${(Math.sin(phi) * Math.cos(th)).toFixed(6)} ${Math.cos(phi).toFixed(6)} ${(Math.sin(phi) * Math.sin(th)).toFixed(6)}`);
    }
  }
  const id = (r, s) => r * segments + (s % segments) + 1;
  for (let r = 0; r < rings; r++) for (let s = 0; s < segments; s++) {
    if (r > 0) lines.push(`f ${id(r, s)} ${id(r, s + 1)} ${id(r + 1, s)}`);
    if (r < rings - 1) lines.push(`f ${id(r, s + 1)} ${id(r + 1, s + 1)} ${id(r + 1, s)}`);
  }
  return lines.join("\n") + "\n";
}

export function stlTetra() {
  const tris = [[[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 0, 0], [0, 0, 1], [1, 0, 0]], [[0, 0, 0], [0, 1, 0], [0, 0, 1]], [[1, 0, 0], [0, 0, 1], [0, 1, 0]]];
  const buf = Buffer.alloc(84 + tris.length * 50);
  buf.writeUInt32LE(tris.length, 80);
  tris.forEach((t, i) => {
    const o = 84 + i * 50 + 12;
    t.flat().forEach((c, k) => buf.writeFloatLE(c, o + k * 4));
  });
  return buf;
}

function cubeGltf(uri) {
  const pos = new Float32Array([-1, 0, -1, 1, 0, -1, 1, 0, 1, -1, 0, 1, -1, 2, -1, 1, 2, -1, 1, 2, 1, -1, 2, 1]);
  const idx = new Uint16Array([0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]);
  const bin = Buffer.concat([Buffer.from(pos.buffer), Buffer.from(idx.buffer)]);
  const json = {
    asset: { version: "2.0" },
    scene: 0, scenes: [{ nodes: [0] }], nodes: [{ mesh: 0, translation: [5, 0, 0] }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 }, indices: 1, material: 0 }] }],
    materials: [{ pbrMetallicRoughness: { baseColorFactor: [1, 0, 0, 1] } }],
    buffers: [{ byteLength: bin.length, ...(uri ? { uri: "data:application/octet-stream;base64," + bin.toString("base64") } : {}) }],
    bufferViews: [{ buffer: 0, byteOffset: 0, byteLength: pos.byteLength }, { buffer: 0, byteOffset: pos.byteLength, byteLength: idx.byteLength }],
    accessors: [
      { bufferView: 0, componentType: 5126, count: 8, type: "VEC3", min: [-1, 0, -1], max: [1, 2, 1] },
      { bufferView: 1, componentType: 5123, count: 36, type: "SCALAR" },
    ],
  };
  return { json, bin };
}

export function gltfEmbedded() {
  return Buffer.from(JSON.stringify(cubeGltf(true).json));
}

export function glb() {
  const { json, bin } = cubeGltf(false);
  let j = Buffer.from(JSON.stringify(json));
  j = Buffer.concat([j, Buffer.alloc((4 - (j.length % 4)) % 4, 0x20)]);
  const b = Buffer.concat([bin, Buffer.alloc((4 - (bin.length % 4)) % 4)]);
  const header = Buffer.alloc(12);
  header.write("glTF", 0);
  header.writeUInt32LE(2, 4);
  header.writeUInt32LE(12 + 8 + j.length + 8 + b.length, 8);
  const chunk = (data, type) => {
    const h = Buffer.alloc(8);
    h.writeUInt32LE(data.length, 0);
    h.write(type, 4);
    return Buffer.concat([h, data]);
  };
  return Buffer.concat([header, chunk(j, "JSON"), chunk(b, "BIN\0")]);
}

/** Mirrors the program's engine part check, so a saved import is known to be accepted. */
export function engineCheck(doc) {
  const problems = [];
  if (doc.format !== "qmodel/1" || doc.kind !== "primitives") problems.push("format");
  if (!Array.isArray(doc.parts) || doc.parts.length < 1 || doc.parts.length > 64) problems.push("parts count");
  const name = typeof doc.name === "string" ? doc.name.trim() : "";
  if (name.length < 1 || [...name].length > 48 || /[\u0000-\u001f\u007f]/.test(name)) problems.push("name");
  const costs = { box: 12, cone: 24, cylinder: 48, sphere: 120, ellipsoid: 120, wedge: 8 };
  let left = 6000;
  const num3 = (v, positive) => Array.isArray(v) && v.length === 3 && v.every((x) => typeof x === "number" && Number.isFinite(x) && Math.abs(x) <= 65536 && (!positive || x > 0));
  for (const [i, p] of (doc.parts || []).entries()) {
    if (typeof p.shape !== "string") problems.push(`part ${i} shape`);
    if (!(Array.isArray(p.color) && p.color.length === 3 && p.color.every((c) => Number.isInteger(c) && c >= 0 && c <= 255))) problems.push(`part ${i} color`);
    if (p.shape === "mesh") {
      const v = p.vertices, t = p.triangles;
      if (!Array.isArray(v) || v.length < 3 || v.length > 8192) { problems.push(`part ${i} vertices ${v && v.length}`); continue; }
      if (!Array.isArray(t) || t.length === 0) { problems.push(`part ${i} triangles`); continue; }
      left -= t.length;
      if (!v.every((x) => num3(x))) problems.push(`part ${i} vertex`);
      for (const tri of t) {
        if (!Array.isArray(tri) || tri.length !== 3 || !tri.every((k) => Number.isInteger(k) && k >= 0 && k < v.length)) { problems.push(`part ${i} index`); break; }
        const [a, b, c] = tri.map((k) => v[k]);
        const u = [b[0] - a[0], b[1] - a[1], b[2] - a[2]], w = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
        const cx = u[1] * w[2] - u[2] * w[1], cy = u[2] * w[0] - u[0] * w[2], cz = u[0] * w[1] - u[1] * w[0];
        if (!(cx * cx + cy * cy + cz * cz > 0)) { problems.push(`part ${i} degenerate`); break; }
      }
    } else if (p.shape in costs) left -= costs[p.shape];
    else problems.push(`part ${i} unknown shape`);
    if (!num3(p.position) || !num3(p.size, true) || (p.rotation_deg !== undefined && !num3(p.rotation_deg))) problems.push(`part ${i} placement`);
  }
  if (left < 0) problems.push(`over budget by ${-left}`);
  return problems;
}

export function triangles(doc) {
  const costs = { box: 12, cone: 24, cylinder: 48, sphere: 120, ellipsoid: 120, wedge: 8 };
  return doc.parts.reduce((n, p) => n + (p.shape === "mesh" ? p.triangles.length : costs[p.shape]), 0);
}

import { deflateSync, inflateSync } from "node:zlib";

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc(buf) {
  let c = 0xffffffff;
  for (const x of buf) c = crcTable[(c ^ x) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** An RGBA PNG whose pixel (x, y) is fn(x, y) = [r, g, b, a]. */
export function png(w, h, fn) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.set(fn(x, y), y * (w * 4 + 1) + 1 + x * 4);
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

/** Width and height of a PNG. */
export function pngSize(buf) {
  return [buf.readUInt32BE(16), buf.readUInt32BE(20)];
}

export { inflateSync };

/** OBJ text of n separate small triangles (no shared vertices). */
export function objSoup(n) {
  const lines = [];
  for (let i = 0; i < n; i++) {
    const x = (i % 100) * 2, z = Math.floor(i / 100) * 2;
    lines.push(`v ${x} 0 ${z}`, `v ${x + 1} 0 ${z}`, `v ${x} 1 ${z}`, `f ${i * 3 + 1} ${i * 3 + 2} ${i * 3 + 3}`);
  }
  return lines.join("\n") + "\n";
}
