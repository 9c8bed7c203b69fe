#!/usr/bin/env node
// Writes the demo's sample projects into a home folder, in the places the program looks by
// itself: ~/Work/Quon/<project>/game (with project.quon.json) and ~/Work/Quon/MorvoSamples/<name>
// (with client/screen.ts), and files to import in ~/Documents/Import samples. Existing files are left
// alone, so edits made in the demo survive.
// Usage: node make-samples.mjs HOME
import { mkdirSync, existsSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { deflateSync } from 'node:zlib';

const home = process.argv[2];
if (!home) {
  console.error('usage: make-samples.mjs HOME');
  process.exit(2);
}
const base = join(home, 'Work', 'Quon');

function put(root, path, content) {
  const file = join(root, path);
  if (existsSync(file)) return;
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, typeof content === 'string' || Buffer.isBuffer(content) ? content : JSON.stringify(content, null, 2) + '\n');
}

// ---- PNG, RGBA, without dependencies ----
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function png(width, height, pixel) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b, a = 255] = pixel(x, y);
      raw.set([r, g, b, a], y * (width * 4 + 1) + 1 + x * 4);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A sprite sheet: `frames` frames of size×size in one row, a round creature bobbing up and down.
function sheet(size, frames, body, eye) {
  return png(size * frames, size, (x, y) => {
    const f = Math.floor(x / size), fx = x % size;
    const bob = Math.round(Math.sin((f / frames) * Math.PI * 2) * size * 0.06);
    const cx = size / 2, cy = size * 0.6 + bob, rx = size * 0.38, ry = size * 0.3 - bob * 0.5;
    const d = ((fx - cx) / rx) ** 2 + ((y - cy) / ry) ** 2;
    const eyeAt = (ex) => (fx - ex) ** 2 + (y - (cy - ry * 0.3)) ** 2 < (size * 0.05) ** 2;
    if (d <= 1 && (eyeAt(cx - rx * 0.35) || eyeAt(cx + rx * 0.35))) return eye;
    if (d <= 1) return body.map((c, i) => (i < 3 ? Math.max(0, Math.round(c * (1.1 - d * 0.4))) : c));
    return [0, 0, 0, 0];
  });
}
// A mottled stone texture.
function stone(size) {
  return png(size, size, (x, y) => {
    const n = (Math.sin(x * 0.9) + Math.sin(y * 1.3) + Math.sin((x + y) * 0.37)) * 12;
    const v = Math.round(118 + n + ((x * 7 + y * 13) % 9));
    return [v, v - 4, v - 10];
  });
}

// ---- geometry ----
const box = (position, size, color, extra = {}) => ({ shape: 'box', position, size, color, ...extra });
const part = (shape, position, size, extra = {}) => ({ shape, position, size, ...extra });

// A low rock: a ring of vertices around a top, with UVs.
function rockMesh(sides, radius, height) {
  const vertices = [[0, height, 0], [0, 0, 0]];
  const uvs = [[0.5, 0.5], [0.5, 0.5]];
  for (let i = 0; i < sides; i++) {
    const a = (i / sides) * Math.PI * 2, r = radius * (0.8 + 0.2 * Math.sin(i * 2.3));
    vertices.push([+(Math.cos(a) * r).toFixed(3), +(height * 0.35).toFixed(3), +(Math.sin(a) * r).toFixed(3)]);
    uvs.push([+(0.5 + Math.cos(a) / 2).toFixed(3), +(0.5 + Math.sin(a) / 2).toFixed(3)]);
  }
  const triangles = [];
  for (let i = 0; i < sides; i++) {
    const a = 2 + i, b = 2 + ((i + 1) % sides);
    triangles.push([0, b, a], [1, a, b]);
  }
  return { vertices, triangles, uvs };
}

// ---- one game project ----
function project(name, palette) {
  const root = join(base, name, 'game');
  const id = name.toLowerCase();
  put(root, 'project.quon.json', {
    name, engine: 'teskar',
    assets: {
      [`${id}_hero`]: 'models/characters/hero.qmodel',
      [`${id}_body`]: 'models/characters/hero_body.qmodel',
      [`${id}_guard`]: 'models/characters/guard.qmodel',
      helmet: 'models/pieces/helmet.qmodel',
      sword: 'models/pieces/sword.qmodel',
      shield: 'models/pieces/shield.qmodel',
      crate: 'models/props/crate.qmodel',
      lantern: 'models/props/lantern.qmodel',
      well: 'models/props/well.qmodel',
      hero_far: 'models/characters/hero_far.qmodel',
      slime: 'sprites/slime.qmodel',
    },
  });
  // Bases and pieces of the figures.
  put(root, 'models/characters/hero_body.qmodel', {
    id: `${id}_body`, name: `${name} body`, humanoid: true,
    parts: [
      box([0, 0.45, 0], [0.22, 0.9, 0.18], undefined, { tint: 'cloth', material: 'cloth' }),
      part('sphere', [0, 1.65, 0], [0.26, 0.3, 0.26], { tint: 'skin' }),
      box([0, 1.2, 0], [0.46, 0.6, 0.24], undefined, { tint: 'cloth' }),
      part('cylinder', [-0.3, 1.15, 0], [0.1, 0.55, 0.1], { tint: 'skin' }),
      part('cylinder', [0.3, 1.15, 0], [0.1, 0.55, 0.1], { tint: 'skin' }),
    ],
  });
  put(root, 'models/pieces/helmet.qmodel', {
    kind: 'piece', id: 'helmet', name: 'Iron helmet',
    parts: [part('sphere', [0, 1.74, 0], [0.3, 0.2, 0.3], { material: 'metal', tint: 'metal' }),
      part('cone', [0, 1.9, 0], [0.06, 0.12, 0.06], { color: palette.accent })],
  });
  put(root, 'models/pieces/sword.qmodel', {
    kind: 'piece', id: 'sword', name: 'Short sword',
    parts: [box([0.42, 1.0, 0.1], [0.05, 0.7, 0.02], undefined, { tint: 'blade' }),
      box([0.42, 0.68, 0.1], [0.18, 0.04, 0.05], [96, 64, 32])],
  });
  put(root, 'models/pieces/shield.qmodel', {
    kind: 'piece', id: 'shield', name: 'Round shield',
    parts: [part('cylinder', [-0.42, 1.1, 0.12], [0.36, 0.04, 0.36], { rotation_deg: [90, 0, 0], color: palette.accent })],
  });
  put(root, 'models/characters/hero.qmodel', {
    kind: 'figure', id: `${id}_hero`, name: `${name} hero`,
    base: `${id}_body`, pieces: ['helmet', { piece: 'sword', colors: { blade: [214, 220, 228] } }],
    colors: { skin: [224, 172, 128], cloth: palette.cloth, metal: [150, 154, 160], blade: [180, 184, 190] },
    lod: { far: 'hero_far' },
  });
  put(root, 'models/characters/guard.qmodel', {
    kind: 'figure', id: `${id}_guard`, name: `${name} guard`,
    base: `${id}_body`, pieces: ['helmet', 'shield', 'sword'],
    colors: { skin: [190, 140, 100], cloth: [70, 70, 78], metal: [120, 124, 130], blade: [200, 200, 205] },
  });
  put(root, 'models/characters/hero_far.qmodel', {
    id: 'hero_far', name: `${name} hero (far)`,
    parts: [box([0, 0.85, 0], [0.4, 1.7, 0.3], palette.cloth)],
  });
  // Props.
  put(root, 'models/props/crate.qmodel', {
    id: 'crate', name: 'Supply crate',
    parts: [box([0, 0.3, 0], [0.6, 0.6, 0.6], [150, 108, 62], { material: 'wood' }),
      box([0, 0.3, 0.305], [0.62, 0.08, 0.01], [90, 64, 36])],
  });
  put(root, 'models/props/lantern.qmodel', {
    id: 'lantern', name: 'Harbor lantern',
    parts: [part('cylinder', [0, 1.1, 0], [0.05, 2.2, 0.05], { color: [40, 40, 44] }),
      box([0, 2.3, 0], [0.22, 0.3, 0.22], [255, 214, 120], { night_emission: 1.5 })],
  });
  put(root, 'models/props/well.qmodel', {
    id: 'well', name: 'Stone well',
    parts: [part('cylinder', [0, 0.4, 0], [1.2, 0.8, 1.2], { color: [128, 124, 118], material: 'stone' }),
      part('wedge', [0, 1.7, 0], [1.4, 0.5, 1.2], { color: [120, 60, 40] }),
      box([-0.6, 1.2, 0], [0.08, 1.0, 0.08], [96, 64, 32]), box([0.6, 1.2, 0], [0.08, 1.0, 0.08], [96, 64, 32])],
  });
  // A prop nothing uses any more, for the unused report.
  put(root, 'models/props/old_barrel.qmodel', {
    id: 'old_barrel', name: 'Old barrel',
    parts: [part('cylinder', [0, 0.45, 0], [0.5, 0.9, 0.5], { color: [110, 80, 50], material: 'wood' })],
  });
  // An SDK mesh with its texture beside it (same name, ".png").
  put(root, 'meshes/rock.json', rockMesh(10, 0.8, 0.6));
  put(root, 'meshes/rock.png', stone(64));
  // A sprite sheet with its animation document.
  put(root, 'sprites/slime.png', sheet(32, 6, palette.slime, [20, 20, 30, 255]));
  put(root, 'sprites/slime.qmodel', {
    format: 'morvo-sprite-1', kind: 'sprite', id: 'slime', name: `${name} slime`,
    image: 'sprites/slime.png', frame: [32, 32], height_m: 0.6, feet: [16, 30], faces: 1,
    views: { front: { idle: { frames: [0, 1, 2, 3, 4, 5], fps: 8 }, hop: { frames: [0, 2, 4], fps: 12 } } },
    mirror: true,
    clips: { idle: { loop: true }, hop: { loop: false } },
  });
  // Game data in the section folders.
  put(root, 'levels/harbor.json', {
    name: `${name} harbor`,
    units: [{ name: 'Captain', model: `${id}_hero` }, { name: 'Night watch', model: `${id}_guard` }],
    props: [{ id: 'dock-crates', models: ['crate', 'models/props/lantern.qmodel'] }, { name: 'Old well', prop_model: 'well' }],
    enemies: [{ name: 'Puddle', model_id: 'slime', count: 4 }],
    loot: { name: 'Dock loot', mix: ['crate', 'lantern'] },
  });
  put(root, 'reserve/cut_units.json', { units: [{ title: 'Retired guard', model: `${id}_guard` }] });
  put(root, 'tests/spawn_test.json', { cases: [{ name: 'spawn hero', modelId: `${id}_hero` }, { name: 'loot', mix: ['crate'] }] });
  // The design notes name a ship nobody has made yet: the catalog lists it as a dangling reference.
  put(root, 'design/ideas.json', { notes: [{ name: 'Lantern festival', model: 'lantern' }, { name: 'Ghost ship', model: 'ghost_ship' }] });
  put(root, 'ui/menu.json', { screens: [{ title: 'Main menu', background_model: `${id}_hero` }] });
  put(root, 'islands/reef.json', { name: 'Reef isle', offered: ['crate', 'well'], mix: ['lantern'] });
  // Client scripts that quote paths and mesh names.
  put(root, 'client/screen.ts', [
    `// ${name}: title screen`,
    `export const heroModel = "models/characters/hero.qmodel";`,
    `export const backdrop = 'rock';`,
    `export const props = [\`models/props/crate.qmodel\`, "models/props/well.qmodel"];`,
    '',
  ].join('\n'));
  put(root, 'client/hud.ts', [
    `import { heroModel } from "./screen";`,
    `export const slimeIcon = "sprites/slime.qmodel";`,
    '',
  ].join('\n'));
}

project('Lumenreach', { cloth: [46, 92, 170], accent: [212, 170, 60], slime: [90, 200, 120, 255] });
project('Ferrowake', { cloth: [150, 40, 40], accent: [60, 60, 66], slime: [200, 120, 60, 255] });
project('Saltmarsh', { cloth: [60, 120, 90], accent: [180, 180, 170], slime: [110, 140, 220, 255] });

// ---- a sample folder ----
{
  const root = join(base, 'MorvoSamples', 'StarterKit');
  put(root, 'assets.json', { assets: { beacon: 'models/beacon.qmodel', drone: 'sprites/drone.qmodel' } });
  put(root, 'models/beacon.qmodel', {
    id: 'beacon', name: 'Signal beacon',
    parts: [part('cone', [0, 0.5, 0], [0.6, 1.0, 0.6], { color: [230, 90, 40] }),
      part('sphere', [0, 1.15, 0], [0.25, 0.25, 0.25], { color: [255, 240, 180], night_emission: 2 })],
  });
  put(root, 'meshes/pebble.json', rockMesh(6, 0.3, 0.2));
  put(root, 'sprites/drone.png', sheet(24, 4, [160, 170, 190, 255], [250, 60, 60, 255]));
  put(root, 'sprites/drone.qmodel', {
    format: 'morvo-sprite-1', kind: 'sprite', id: 'drone', name: 'Scout drone',
    image: 'sprites/drone.png', frame: [24, 24], views: { front: { idle: { frames: [0, 1, 2, 3], fps: 10 } } },
  });
  put(root, 'levels/intro.json', { name: 'Intro', units: [{ name: 'Scout', model: 'drone' }, { name: 'Goal', model: 'beacon' }] });
  put(root, 'client/screen.ts', `export const scenery = ["pebble", "models/beacon.qmodel"];\n`);
}
// Left out by the program on purpose: kits are not sample projects.
put(join(base, 'MorvoSamples', 'MorvoKit'), 'client/screen.ts', '// shared kit code\n');

// ---- files to import, outside every project: an OBJ, an STL and a GLB ----
{
  const root = join(home, 'Documents', 'Import samples');
  // A square pyramid: 5 corners, 6 triangles.
  const corners = [[-0.5, 0, -0.5], [0.5, 0, -0.5], [0.5, 0, 0.5], [-0.5, 0, 0.5], [0, 1, 0]];
  const faces = [[0, 1, 2], [0, 2, 3], [0, 4, 1], [1, 4, 2], [2, 4, 3], [3, 4, 0]];
  put(root, 'pyramid.obj', ['# pyramid', 'o pyramid', ...corners.map((v) => `v ${v.join(' ')}`),
    ...faces.map((f) => `f ${f.map((i) => i + 1).join(' ')}`), ''].join('\n'));
  // A wedge in ASCII STL: its facets name their corners directly.
  const wedge = [[0, 0, 0], [1, 0, 0], [0, 0, 1], [0, 1, 0], [1, 1, 0], [0, 1, 1]];
  const facets = [[0, 2, 1], [3, 4, 5], [0, 1, 4], [0, 4, 3], [0, 3, 5], [0, 5, 2], [1, 2, 5], [1, 5, 4]];
  put(root, 'wedge.stl', ['solid wedge', ...facets.flatMap((f) => ['facet normal 0 0 0', ' outer loop',
    ...f.map((i) => `  vertex ${wedge[i].join(' ')}`), ' endloop', 'endfacet']), 'endsolid wedge', ''].join('\n'));
  // A tetrahedron in GLB: one mesh, positions and indices in the binary chunk, a red material.
  const positions = new Float32Array([0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0]);
  const indices = new Uint16Array([0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3]);
  const bin = Buffer.concat([Buffer.from(positions.buffer), Buffer.from(indices.buffer)]);
  const gltf = {
    asset: { version: '2.0' }, scene: 0, scenes: [{ nodes: [0] }], nodes: [{ mesh: 0, name: 'tetra' }],
    meshes: [{ name: 'tetra', primitives: [{ attributes: { POSITION: 0 }, indices: 1, material: 0 }] }],
    materials: [{ pbrMetallicRoughness: { baseColorFactor: [0.8, 0.1, 0.1, 1] } }],
    buffers: [{ byteLength: bin.length }],
    bufferViews: [{ buffer: 0, byteOffset: 0, byteLength: positions.byteLength, target: 34962 },
      { buffer: 0, byteOffset: positions.byteLength, byteLength: indices.byteLength, target: 34963 }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 4, type: 'VEC3', min: [0, 0, 0], max: [1, 1, 1] },
      { bufferView: 1, componentType: 5123, count: indices.length, type: 'SCALAR' }],
  };
  const padded = (b, fill) => Buffer.concat([b, Buffer.alloc((4 - (b.length % 4)) % 4, fill)]);
  const json = padded(Buffer.from(JSON.stringify(gltf)), 0x20);
  const body = padded(bin, 0);
  const head = Buffer.alloc(12);
  head.write('glTF', 0, 'ascii');
  head.writeUInt32LE(2, 4);
  head.writeUInt32LE(12 + 8 + json.length + 8 + body.length, 8);
  const chunkHead = (length, type) => { const b = Buffer.alloc(8); b.writeUInt32LE(length, 0); b.write(type, 4, 'ascii'); return b; };
  put(root, 'tetra.glb', Buffer.concat([head, chunkHead(json.length, 'JSON'), json, chunkHead(body.length, 'BIN\0'), body]));
}
