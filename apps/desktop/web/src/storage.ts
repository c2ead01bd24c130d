// The page's local storage, for what it keeps between starts. Storage that
// cannot be used (none, refused, full) never fails a caller: a read gives
// null and a write is dropped, so what was to be kept holds for this run only.

// The value kept under key, or null when there is none or storage cannot be read.
export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

// Keeps value under key, or removes the key when value is null.
export function store(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // Kept for this run only.
  }
}
