// Whether Core's and the shell's configuration folders are the same place: runs of "\" and "/"
// count as one "/", trailing ones are ignored, and on Windows so is letter case. An unknown
// shell folder counts as the same.
export function sameFolder(core: string, shell: string | null | undefined, windows: boolean): boolean {
  if (shell === null || shell === undefined) return true;
  const norm = (p: string) => {
    const t = p.replace(/[\\/]+/g, "/").replace(/\/+$/, "");
    return windows ? t.toLowerCase() : t;
  };
  return norm(core) === norm(shell);
}
