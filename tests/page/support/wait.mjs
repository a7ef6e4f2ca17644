// Waits for a condition, never for a time: checks `condition` (which may be
// async) every 10 ms until it gives a truthy value, which is returned. The
// limit is there only so that a broken test ends; on a busy machine the
// condition usually holds long before it.
export async function waitUntil(condition, { timeout = 20000, what = 'the condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}
