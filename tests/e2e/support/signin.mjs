// The program's sign-in windows under Xvfb: finding them and filling the
// sign-in form with real key presses.
import { execFileSync } from 'node:child_process';
import { until } from './program.mjs';

const SIGN_IN_TITLE = 'Sign in to Kavri Chat';

// X windows titled as the sign-in window.
export function signInWindows() {
  try {
    return execFileSync('xdotool', ['search', '--name', `^${SIGN_IN_TITLE}$`], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// Types the e-mail and password into the sign-in window `id` and sends the
// form; gives what `accepted` (an async check) gives once it holds. The form
// takes keys only once it is drawn with its e-mail field focused, which a
// busy machine may take a while to do: while the window stays open without
// the check holding, the form is filled again, each time replacing what its
// fields hold.
export async function fillSignInForm(id, email, password, accepted) {
  for (let attempt = 1; ; attempt++) {
    try { execFileSync('xdotool', ['windowfocus', '--sync', id], { stdio: 'ignore', timeout: 3000 }); } catch { /* focused */ }
    execFileSync('xdotool', ['key', 'ctrl+a']);
    execFileSync('xdotool', ['type', '--delay', '15', email]);
    execFileSync('xdotool', ['key', 'Tab', 'ctrl+a']);
    execFileSync('xdotool', ['type', '--delay', '15', password]);
    execFileSync('xdotool', ['key', 'Return']);
    try {
      return await until(accepted, 'the signed-in form', 10000);
    } catch (error) {
      if (!signInWindows().includes(id)) return until(accepted, 'the signed-in form');
      if (attempt === 5) throw error;
    }
  }
}

// Signs in from the welcome gate the way a person does: the gate's button,
// then the address and password typed into the sign-in window. Resolves once
// the app shows with the keys open.
export async function signInAs(program, email, password) {
  await program.waitFor('document.body.dataset.screen === "gate" && !document.querySelector("#gate-card button").disabled', 30000);
  await program.exec('document.querySelector("#gate-card button").click(); return null;');
  const id = await until(() => signInWindows().at(-1), 'the sign-in window', 60000);
  await fillSignInForm(id, email, password, () => program.exec('return document.body.dataset.screen === "app" && !!kavriTest.state.keys;').then((ok) => ok || undefined));
}
