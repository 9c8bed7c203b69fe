// The edited model's parts in the view, kept from one edit to the next. Documents are never
// changed in place, so a part whose object is the one drawn last is drawn as it is; a changed part
// gets a new material and placement, and new geometry only when its shape or mesh data changed.
import * as THREE from "three";
import { isObject, JsonObject, ownPartColor, Palette } from "../shared/model";
import { buildObject, disposeObject, isMesh, partMaterial, partObject, PartRef, place } from "../shared/render3d";

// Members that only name the document or are not drawn: a change to them redraws nothing.
const undrawn = new Set(["parts", "name"]);

function sameGeometry(a: JsonObject, b: JsonObject): boolean {
  if (a.shape !== b.shape) return false;
  return a.shape !== "mesh" || (a.vertices === b.vertices && a.triangles === b.triangles && a.vertex_colors === b.vertex_colors);
}

/** True when `next` differs from `prev` in its own parts (and name) only, part for part. */
function partsOnly(prev: JsonObject, next: JsonObject): boolean {
  if (!Array.isArray(prev.parts) || !Array.isArray(next.parts) || prev.parts.length !== next.parts.length) return false;
  const keys = Object.keys(next).filter((k) => !undrawn.has(k));
  const before = Object.keys(prev).filter((k) => !undrawn.has(k));
  return keys.length === before.length && keys.every((k) => k in prev && prev[k] === next[k]);
}

export class PartsView {
  group: THREE.Group | null = null;
  private drawn: JsonObject | null = null;
  /** The object of each own part, by its index. */
  private own: Array<THREE.Mesh | null> = [];
  private outline: THREE.LineSegments | null = null;
  /** The geometry whose edges the outline shows. */
  private outlined: THREE.BufferGeometry | null = null;
  private members: Record<string, string> = {};
  private palette: Palette = { materials: {}, surfaces: {} };

  /** Brings the group up to `doc`; true when a new group was built (the caller shows it). */
  update(doc: JsonObject, members: Record<string, string>, palette: Palette): boolean {
    const same = members === this.members && palette === this.palette;
    if (same && this.group && this.drawn && partsOnly(this.drawn, doc)) {
      const before = this.drawn.parts as unknown[];
      (doc.parts as unknown[]).forEach((part, i) => {
        if (part !== before[i]) this.redraw(i, before[i], part, doc);
      });
      this.drawn = doc;
      return false;
    }
    this.outline?.removeFromParent(); // the old group is disposed with everything in it
    this.members = members;
    this.palette = palette;
    this.group = buildObject(doc, { members, palette });
    this.own = [];
    for (const o of this.group.children) {
      const ref = o.userData.part as PartRef | undefined;
      if (isMesh(o) && ref && ref.member === null) this.own[ref.index] = o;
    }
    this.drawn = doc;
    return true;
  }

  private redraw(i: number, before: unknown, part: unknown, doc: JsonObject) {
    const obj = this.own[i] ?? null;
    if (!isObject(part)) return this.replace(i, obj, null);
    const color = ownPartColor(doc, part, this.palette);
    if (obj && isObject(before) && sameGeometry(before, part)) {
      (obj.material as THREE.Material).dispose();
      obj.material = partMaterial(part, color);
      place(obj, part);
      return;
    }
    const next = partObject(part, color);
    if (next) next.userData.part = { member: null, index: i } as PartRef;
    this.replace(i, obj, next);
  }

  private replace(i: number, obj: THREE.Mesh | null, next: THREE.Mesh | null) {
    const group = this.group!;
    if (obj) {
      if (this.outline?.parent === obj) this.outline.removeFromParent();
      const at = group.children.indexOf(obj);
      obj.removeFromParent();
      disposeObject(obj);
      if (next) {
        group.add(next);
        // In the place of the one it replaces, so the parts keep their drawing order.
        group.children.splice(group.children.length - 1, 1);
        group.children.splice(at, 0, next);
      }
    } else if (next) group.add(next);
    this.own[i] = next;
  }

  /** Outlines own part `i` (none for -1) and gives its object. */
  pick(i: number): THREE.Mesh | null {
    const obj = (i >= 0 && this.own[i]) || null;
    if (this.outline && (!obj || this.outlined !== obj.geometry)) {
      this.outline.removeFromParent();
      this.outline.geometry.dispose();
      (this.outline.material as THREE.Material).dispose();
      this.outline = null;
    }
    if (!obj) return null;
    if (!this.outline) {
      this.outline = new THREE.LineSegments(
        new THREE.EdgesGeometry(obj.geometry, 25),
        new THREE.LineBasicMaterial({ color: 0x4da3ff, depthTest: false, transparent: true }),
      );
      this.outline.renderOrder = 3;
      this.outline.userData.outline = true;
      this.outlined = obj.geometry;
    }
    if (this.outline.parent !== obj) obj.add(this.outline);
    return obj;
  }
}
