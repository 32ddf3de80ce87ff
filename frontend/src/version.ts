// "3.0.0-676" and "3.0.0-dev" are shown as "3.0.0.676" and "3.0.0.dev"; anything else unchanged.
export function displayVersion(raw: string): string {
  const m = /^(\d+\.\d+\.\d+)-(dev|\d+)$/.exec(raw);
  return m ? `${m[1]}.${m[2]}` : raw;
}
