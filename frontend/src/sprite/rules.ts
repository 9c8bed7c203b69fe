// What a text proposal may change in a sprite's animation document. A proposal is merged into the
// document: the sheet, its frame size and every clip it does not name stay as they are.
import { isObject } from "../shared/model";
import { same, shownText, textProblem, type Text } from "../modeler/rules";

export type SpriteDoc = Record<string, unknown>;

export interface Merged {
  doc: SpriteDoc;
  /** What the proposal wanted and is not offered, with the reason. */
  left: Text[];
}

// The sheet and its cutting belong to the file, not to a proposal.
const fixedKeys = ["kind", "format", "image", "frame", "faces"];

/** Why a clip ({frames, fps} or a list of frames) cannot be used; null when it can. */
export function clipProblem(v: unknown, frameCount: number): Text | null {
  const frames = Array.isArray(v) ? v : isObject(v) ? v.frames : undefined;
  if (
    !Array.isArray(frames) ||
    frames.length < 1 ||
    frames.length > 256 ||
    !frames.every((f) => Number.isInteger(f) && f >= 0 && f < frameCount)
  ) {
    return {
      es: `los fotogramas deben ser de 1 a 256 números enteros entre 0 y ${frameCount - 1}`,
      en: `the frames must be 1 to 256 whole numbers between 0 and ${frameCount - 1}`,
    };
  }
  if (isObject(v) && v.fps !== undefined && !(Number.isInteger(v.fps) && (v.fps as number) >= 1 && (v.fps as number) <= 60)) {
    return {
      es: "la velocidad debe ser un entero de 1 a 60 fotogramas por segundo",
      en: "the speed must be a whole number from 1 to 60 frames per second",
    };
  }
  return null;
}

// An own member even for names such as "__proto__", which plain assignment would take as the prototype.
function put(into: Record<string, unknown>, name: string, value: unknown): Record<string, unknown> {
  Object.defineProperty(into, name, { value, enumerable: true, writable: true, configurable: true });
  return value as Record<string, unknown>;
}

function mergeClips(into: Record<string, unknown>, from: Record<string, unknown>, label: string, frameCount: number, left: Text[]) {
  for (const [name, clip] of Object.entries(from)) {
    if (!Object.hasOwn(into, name)) {
      const bad = textProblem("clip", name);
      if (bad) {
        left.push({ es: `${label}una animación nueva: ${bad.es}.`, en: `${label}a new animation: ${bad.en}.` });
        continue;
      }
    }
    const problem = clipProblem(clip, frameCount);
    if (problem) left.push({ es: `${label}${name}: ${problem.es}.`, en: `${label}${name}: ${problem.en}.` });
    else put(into, name, clip);
  }
}

/** The proposal merged into `current`, keeping only values the format takes. */
export function mergeProposal(current: SpriteDoc, proposal: unknown, frameCount: number): Merged {
  const left: Text[] = [];
  if (!isObject(proposal))
    return { doc: current, left: [{ es: "La propuesta no es un objeto JSON.", en: "The proposal is not a JSON object." }] };
  const doc = JSON.parse(JSON.stringify(current)) as SpriteDoc;
  for (const [key, value] of Object.entries(proposal)) {
    if (fixedKeys.includes(key)) {
      if (!same(value, current[key]))
        left.push({ es: `«${key}» es de la hoja y se queda como está.`, en: `“${key}” belongs to the sheet and stays as it is.` });
    } else if (same(value, current[key])) {
      continue; // what the document already holds, echoed back, changes nothing
    } else if (key === "name") {
      const problem = textProblem("name", value);
      if (typeof value !== "string") left.push({ es: "El nombre propuesto no es un texto.", en: "The proposed name is not a text." });
      else if (problem)
        left.push({ es: `Nombre: ${problem.es}; se mantiene el actual.`, en: `Name: ${problem.en}; the current one is kept.` });
      else doc.name = value;
    } else if (key === "height_m") {
      if (typeof value === "number" && Number.isFinite(value) && value > 0) doc.height_m = value;
      else left.push({ es: "La altura debe ser un número mayor que 0.", en: "The height must be a number greater than 0." });
    } else if (key === "feet") {
      if (Array.isArray(value) && value.length === 2 && value.every((x) => typeof x === "number" && Number.isFinite(x))) doc.feet = value;
      else left.push({ es: "Los pies deben ser dos números.", en: "The feet must be two numbers." });
    } else if (key === "views") {
      if (!isObject(value)) {
        left.push({ es: "Las vistas deben ser un objeto.", en: "The views must be an object." });
        continue;
      }
      const views = isObject(doc.views) ? doc.views : ((doc.views = {}) as Record<string, unknown>);
      for (const [view, clips] of Object.entries(value)) {
        const bad = Object.hasOwn(views, view) ? null : textProblem("view", view);
        if (bad) {
          left.push({ es: `Una vista nueva: ${bad.es}.`, en: `A new view: ${bad.en}.` });
          continue;
        }
        if (!isObject(clips)) {
          left.push({ es: `Vista ${view}: debe ser un objeto de animaciones.`, en: `View ${view}: must be an object of animations.` });
          continue;
        }
        const into = Object.hasOwn(views, view) && isObject(views[view]) ? views[view] : put(views, view, {});
        mergeClips(into, clips, `${view} · `, frameCount, left);
      }
    } else if (key === "clips") {
      if (!isObject(value)) {
        left.push({ es: "Las animaciones deben ser un objeto.", en: "The animations must be an object." });
        continue;
      }
      const into = isObject(doc.clips) ? doc.clips : ((doc.clips = {}) as Record<string, unknown>);
      mergeClips(into, value, "", frameCount, left);
    } else {
      const shown = shownText(key);
      if (Object.hasOwn(current, key))
        left.push(
          shown === null
            ? { es: "Un dato del documento se queda como está.", en: "A member of the document stays as it is." }
            : { es: `«${shown}» se queda como está.`, en: `“${shown}” stays as it is.` },
        );
      else
        left.push(
          shown === null
            ? {
                es: "Un dato propuesto no es parte del documento de animación.",
                en: "A proposed member is not part of the animation document.",
              }
            : { es: `«${shown}» no es parte del documento de animación.`, en: `“${shown}” is not part of the animation document.` },
        );
    }
  }
  return { doc, left };
}
