// Reference rows are stored with Spanish labels (the catalog's own values); the page shows them in
// the user's language and leaves the stored values as they are.
import { L } from "../shared/i18n";

const roles: Record<string, string> = {
  Juego: "Game",
  Reserva: "Reserve",
  Prueba: "Test",
  Diseño: "Design",
  Interfaz: "Interface",
  Isla: "Island",
  Generación: "Generation",
  SDK: "SDK",
  Figura: "Figure",
  Detalle: "Detail",
};

export function roleName(role: string): string {
  return L(role, roles[role] ?? role);
}

/** "Línea 12" of a client script reads "Line 12" in English; JSON paths stay as they are. */
export function fieldLabel(field: string): string {
  const line = /^Línea (\d+)$/.exec(field);
  return line ? L(field, `Line ${line[1]}`) : field;
}
