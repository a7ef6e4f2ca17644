// Accounts, the sign-in pages under /account/link/ and the code exchange.
import crypto from 'node:crypto';
import { promisify } from 'node:util';
import { normalEmail, randomToken } from './db.mjs';
import { HttpError } from './api.mjs';
import { userView } from './views.mjs';
import { identityOfVault, vaultKeyBytes, wrapVaultForHandoff } from './kcrypto.mjs';

const scryptAsync = promisify(crypto.scrypt);

const CODE_TTL_MS = 10 * 60 * 1000;
const B64URL_RE = /^[A-Za-z0-9_-]*$/;
const DEFAULT_DEVICE_NAME = 'Linux computer';
const MAX_DEVICE_NAME = 120;

async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = await scryptAsync(String(password).normalize('NFKC'), salt, 32);
  return `scrypt$${salt.toString('base64')}$${hash.toString('base64')}`;
}

async function checkPassword(stored, password) {
  const [scheme, saltText, hashText] = String(stored || '').split('$');
  if (scheme !== 'scrypt' || !saltText || !hashText) return false;
  const want = Buffer.from(hashText, 'base64');
  const got = await scryptAsync(String(password).normalize('NFKC'), Buffer.from(saltText, 'base64'), want.length);
  return crypto.timingSafeEqual(want, got);
}

const escapeHtml = (s) =>
  String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

// The one-time values of a sign-in, as the program sends them.
export function linkParamsOk(p) {
  const challenge = p.challenge ?? '';
  const state = p.state ?? '';
  const vaultPk = p.vault_pk ?? '';
  return (
    challenge.length === 43 &&
    state.length >= 16 &&
    state.length <= 128 &&
    (vaultPk.length === 0 || vaultPk.length === 122) &&
    B64URL_RE.test(challenge) &&
    B64URL_RE.test(state) &&
    B64URL_RE.test(vaultPk)
  );
}

function page(title, inner) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)}</title>
<style>
body{font:15px/1.5 -apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,sans-serif;background:#f5f5f5;color:#1a1a1a;margin:0;display:flex;min-height:100vh;align-items:center;justify-content:center}
main{background:#fff;border-radius:14px;box-shadow:0 2px 12px rgba(0,0,0,.08);padding:32px;width:min(340px,90vw)}
h1{font-size:20px;margin:0 0 6px}p{margin:0 0 18px;color:#555}
label{display:block;font-size:13px;font-weight:600;margin:12px 0 4px}
input[type=email],input[type=password]{box-sizing:border-box;width:100%;padding:9px 10px;border:1px solid #d1d1d1;border-radius:8px;font:inherit}
button{margin-top:20px;width:100%;padding:10px;border:0;border-radius:8px;background:#1a1a1a;color:#fff;font:inherit;font-weight:600;cursor:pointer}
.error{color:#b42318;background:#fef3f2;border-radius:8px;padding:8px 10px;margin:12px 0 0}
.note{font-size:12px;color:#777;margin-top:16px}
</style></head><body><main>${inner}</main></body></html>`;
}

export function createSignin({ db }) {
  const codes = new Map(); // code -> {user, challenge, expires}

  async function createAccount({ name, email, password, org = null, orgName = 'Kavri Dev', identity = false, personal = false }) {
    const orgId = org ?? (personal ? db.addOrg({ name, personal: true }).id : db.orgNamed(orgName).id);
    const user = db.addUser({ name, email, org: orgId, password_hash: password ? await hashPassword(password) : null });
    let keys = null;
    if (identity) {
      if (!password) throw new Error('an identity is derived from the password');
      const vault = await vaultKeyBytes(user.email, password);
      keys = await identityOfVault(vault);
      vault.fill(0);
      db.addIdentity(user, keys.record);
    }
    return { user, keys };
  }

  // A new password: the vault key it derives differs, so the identity on the
  // server stays the one made from the old password.
  async function setPassword(user, password) {
    user.password_hash = await hashPassword(password);
    db.changed();
  }

  async function verifyAccount(email, password) {
    const user = db.userByEmail.get(normalEmail(email));
    if (!user || !user.password_hash) return null;
    return (await checkPassword(user.password_hash, password)) ? user : null;
  }

  function formPage(p, { error = '', email = '' } = {}) {
    const hidden = ['challenge', 'state', 'device', 'vault_pk', 'prompt']
      .filter((k) => p[k] !== undefined && p[k] !== '')
      .map((k) => `<input type="hidden" name="${k}" value="${escapeHtml(p[k])}">`)
      .join('');
    const device = p.device ? ` on ${escapeHtml(p.device)}` : '';
    return page(
      'Sign in to Kavri',
      `<h1>Sign in to Kavri</h1><p>Kavri Chat${device} asks to link to your account.</p>
<form method="post" action="/account/link/">${hidden}
<label for="email">E-mail</label><input id="email" name="email" type="email" autocomplete="username" required value="${escapeHtml(email)}" autofocus>
<label for="password">Password</label><input id="password" name="password" type="password" autocomplete="current-password" required>
${error ? `<div class="error" role="alert">${escapeHtml(error)}</div>` : ''}
<button type="submit">Sign in</button></form>
<div class="note">Kavri Chat development server.${p.vault_pk ? ' Your key is handed to the app, encrypted for it alone.' : ''}</div>`,
    );
  }

  const invalidPage = () =>
    page('Sign-in link not valid', '<h1>This sign-in link is not valid</h1><p>Start signing in again from Kavri Chat.</p>');

  // GET and POST /account/link/, GET /account/link/done/.
  async function handlePage({ method, pathname, query, raw }) {
    const html = (status, body, headers = {}) => ({ status, html: body, headers });
    if (pathname === '/account/link/done/') {
      return html(200, page('Signed in', '<h1>You are signed in</h1><p>Return to Kavri Chat.</p>'));
    }
    if (pathname !== '/account/link/') return null;
    if (method === 'GET') {
      const p = Object.fromEntries(query);
      if (!linkParamsOk(p)) return html(400, invalidPage());
      return html(200, formPage(p));
    }
    if (method !== 'POST') return html(405, invalidPage());
    const form = Object.fromEntries(new URLSearchParams(raw.toString('utf8')));
    if (!linkParamsOk(form)) return html(400, invalidPage());
    const user = await verifyAccount(form.email, form.password ?? '');
    if (!user) {
      return html(401, formPage(form, { error: 'That e-mail address and password do not match a Kavri account.', email: form.email }));
    }
    const code = randomToken(32);
    codes.set(code, { user: user.id, challenge: form.challenge, expires: Date.now() + CODE_TTL_MS });
    let vault = '';
    if (form.vault_pk) {
      const bytes = await vaultKeyBytes(user.email, form.password);
      try {
        vault = await wrapVaultForHandoff(bytes, user.email, form.vault_pk);
      } catch {
        vault = '';
      } finally {
        bytes.fill(0);
      }
    }
    const q = new URLSearchParams({ code, state: form.state });
    const location = `/account/link/done/?${q}${vault ? `#vault=${vault}` : ''}`;
    return { status: 303, headers: { location }, html: page('Signed in', '<h1>Signed in</h1>') };
  }

  // POST link/exchange {code, device_name, verifier}.
  function exchange(body) {
    const b = body && typeof body === 'object' ? body : {};
    const entry = typeof b.code === 'string' ? codes.get(b.code) : undefined;
    // A code is good for one attempt, right or wrong.
    if (entry) codes.delete(b.code);
    if (!entry || entry.expires < Date.now()) {
      throw new HttpError(400, 'invalid_code', 'That sign-in has expired or was already used. Sign in again.');
    }
    const verifier = typeof b.verifier === 'string' ? b.verifier : '';
    const challenge = crypto.createHash('sha256').update(verifier, 'utf8').digest('base64url');
    if (verifier.length < 43 || verifier.length > 128 || challenge !== entry.challenge) {
      throw new HttpError(400, 'invalid_verifier', 'This sign-in was started somewhere else. Sign in again from Kavri Chat.');
    }
    const user = db.userById.get(entry.user);
    if (!user) throw new HttpError(400, 'invalid_code', 'That account no longer exists.');
    const name =
      typeof b.device_name === 'string' && b.device_name.trim()
        ? b.device_name.trim().slice(0, MAX_DEVICE_NAME)
        : DEFAULT_DEVICE_NAME;
    const { device, token } = db.addDevice({ user: user.id, name });
    return { token, device: device.id, user: user.id, me: userView(db, user) };
  }

  return { createAccount, setPassword, verifyAccount, handlePage, exchange, codes };
}
