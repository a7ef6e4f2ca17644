#!/usr/bin/env node
// Checks the page's import graph (the modules of ui/app and ui/call): every
// import names a module that exists, and no chain of imports leads back to
// where it began. A module reaches a region above it through its `links`,
// which main.js fills, never by importing it. A cycle that must stay is
// listed in ALLOWED with why; there is none today.
//
//   node tools/check-imports.mjs [FOLDER...]   check the folders (default ui/app ui/call)
//   node tools/check-imports.mjs --self-test   plants a cycle and a missing module in a copy and checks both are caught
import { readFileSync, readdirSync, existsSync, mkdtempSync, cpSync, writeFileSync, rmSync } from 'node:fs';
import { join, dirname, resolve, relative } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

// Cycles that may stay, each as its modules in order (relative to the
// folder checked), with the reason.
const ALLOWED = [];

const IMPORT = /^\s*(?:import|export)\s[^'"]*?from\s+['"]([^'"]+)['"]|^\s*import\s+['"]([^'"]+)['"]/gm;

// The graph of the modules under `folders`: file -> files it imports.
export function graph(folders) {
  const edges = new Map();
  const problems = [];
  for (const folder of folders) {
    if (!existsSync(folder)) continue;
    for (const name of readdirSync(folder).filter((n) => n.endsWith('.js')).sort()) {
      const file = resolve(folder, name);
      const targets = [];
      for (const match of readFileSync(file, 'utf8').matchAll(IMPORT)) {
        const spec = match[1] || match[2];
        if (!spec.startsWith('.')) continue;
        const target = resolve(dirname(file), spec);
        if (!existsSync(target)) problems.push(`${relative(root, file)} imports ${spec}, which does not exist`);
        else targets.push(target);
      }
      edges.set(file, targets);
    }
  }
  return { edges, problems };
}

// Every cycle, each once, as its files from the one that sorts first.
export function cycles(edges) {
  const found = new Map();
  const path = [];
  const onPath = new Set();
  const done = new Set();
  const visit = (file) => {
    path.push(file);
    onPath.add(file);
    for (const next of edges.get(file) || []) {
      if (onPath.has(next)) {
        const cycle = path.slice(path.indexOf(next));
        const start = cycle.indexOf([...cycle].sort()[0]);
        const turned = [...cycle.slice(start), ...cycle.slice(0, start)];
        found.set(turned.join(' -> '), turned);
      } else if (!done.has(next)) {
        visit(next);
      }
    }
    path.pop();
    onPath.delete(file);
    done.add(file);
  };
  for (const file of edges.keys()) if (!done.has(file)) visit(file);
  return [...found.values()];
}

function check(folders, base) {
  const { edges, problems } = graph(folders);
  const allowed = new Set(ALLOWED.map((entry) => entry.modules.join(' -> ')));
  for (const cycle of cycles(edges)) {
    const names = cycle.map((file) => relative(base, file));
    if (!allowed.has(names.join(' -> '))) problems.push('import cycle: ' + [...names, names[0]].join(' -> '));
  }
  return { problems, modules: edges.size };
}

function selfTest() {
  const copy = mkdtempSync(join(tmpdir(), 'kavri-imports-'));
  try {
    cpSync(join(root, 'ui'), join(copy, 'ui'), { recursive: true });
    const app = join(copy, 'ui', 'app');
    const clean = check([app, join(copy, 'ui', 'call')], join(copy, 'ui'));
    if (clean.problems.length) throw new Error('the copy is not clean: ' + clean.problems.join('; '));
    // state.js is imported by nearly everything: importing main.js back closes a cycle.
    writeFileSync(join(app, 'state.js'), "import './main.js';\n" + readFileSync(join(app, 'state.js'), 'utf8'));
    writeFileSync(join(app, 'base.js'), "import { nothing } from './missing.js';\n" + readFileSync(join(app, 'base.js'), 'utf8'));
    const { problems } = check([app], join(copy, 'ui'));
    const caught = [problems.some((p) => p.startsWith('import cycle:') && p.includes('app/state.js')), problems.some((p) => p.includes('missing.js'))];
    if (!caught.every(Boolean)) throw new Error('planted faults not caught: ' + JSON.stringify(problems));
    console.log('check-imports self-test: a planted cycle and a missing module are caught');
  } finally {
    rmSync(copy, { recursive: true, force: true });
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === resolve(process.argv[1])) {
  if (process.argv[2] === '--self-test') {
    selfTest();
  } else {
    const folders = process.argv.length > 2 ? process.argv.slice(2).map((f) => resolve(f)) : [join(root, 'ui', 'app'), join(root, 'ui', 'call')];
    const { problems, modules } = check(folders, join(root, 'ui'));
    for (const problem of problems) console.error(problem);
    if (problems.length) process.exit(1);
    console.log(`check-imports: ${modules} modules, no import cycle`);
  }
}
