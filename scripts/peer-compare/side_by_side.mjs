#!/usr/bin/env node
// Side by side with Kùzu (the embedded graph database with a factorised
// executor) on one generated graph: 100,000 vertices with an age, 1,000,000
// edges whose sources are skewed toward low ids. Both load the same CSV
// files; each query runs 15 times per side, knotwarden through its driver
// (kw_bench's BM_Peer cases), Kùzu through its Node package, installed here
// into a scratch folder. Prints min/median per side and the ratios.
//
//   node scripts/peer-compare/side_by_side.mjs [build/release/bench/kw_bench]
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";

const kwBench = resolve(process.argv[2] ?? "build/release/bench/kw_bench");
const scratch = resolve(process.env.KW_PEER_SCRATCH ?? "build/peer-compare");
const rounds = 15;
mkdirSync(scratch, { recursive: true });

// ---- the graph -------------------------------------------------------------
const vertices = 100_000;
const edges = 1_000_000;
const csvDir = join(scratch, "csv");
if (!existsSync(join(csvDir, "edges.csv"))) {
  mkdirSync(csvDir, { recursive: true });
  let seed = 0x9e3779b9;
  const next = () => {  // mulberry32: the same file on every machine
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const v = ["id,age"];
  for (let i = 0; i < vertices; i++) v.push(`${i},${18 + Math.floor(next() * 60)}`);
  writeFileSync(join(csvDir, "vertices.csv"), v.join("\n") + "\n");
  const e = ["src,dst"];
  for (let i = 0; i < edges; i++) {
    const src = Math.floor(vertices * next() ** 3);  // skewed out-degree
    const dst = Math.floor(vertices * next());
    e.push(`${src},${dst}`);
  }
  writeFileSync(join(csvDir, "edges.csv"), e.join("\n") + "\n");
}

// ---- the queries -----------------------------------------------------------
const queries = [
  { name: "two_hop", cypher: "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) RETURN count(*)" },
  { name: "three_hop", cypher: "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N)-[:E]->(d:N) RETURN count(*)" },
  { name: "dedup", cypher: "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) RETURN count(DISTINCT c)" },
  { name: "filtered", cypher: "MATCH (a:N) WHERE a.age > 30 RETURN count(*)" },
];

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)] };
};

// ---- knotwarden ------------------------------------------------------------
function runKnotwarden(name) {
  const out = execFileSync(
    kwBench,
    [`--benchmark_filter=^BM_Peer/${name}$`, `--benchmark_repetitions=${rounds}`,
     "--benchmark_min_time=0.001", "--benchmark_format=json"],
    { env: { ...process.env, KW_PEER_DIR: csvDir }, maxBuffer: 1 << 26 });
  const runs = JSON.parse(out).benchmarks.filter((b) => b.run_type === "iteration");
  const ms = runs.map((b) => (b.real_time * { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit]));
  return { ...stats(ms), answer: runs[0]?.answer };
}

// ---- Kùzu ------------------------------------------------------------------
const kuzuDir = join(scratch, "kuzu-package");
if (!existsSync(join(kuzuDir, "node_modules", "kuzu"))) {
  mkdirSync(kuzuDir, { recursive: true });
  execFileSync("npm", ["install", "--prefix", kuzuDir, "--no-save", "kuzu@0.11.3"], { stdio: "inherit" });
}
const kuzu = createRequire(join(kuzuDir, "package.json"))("kuzu");
const dbPath = join(scratch, "kuzu-db");
rmSync(dbPath, { recursive: true, force: true });
const db = new kuzu.Database(dbPath);
const conn = new kuzu.Connection(db);
const q = async (text) => (await conn.query(text)).getAll();
await q("CREATE NODE TABLE N(id INT64, age INT64, PRIMARY KEY(id))");
await q("CREATE REL TABLE E(FROM N TO N)");
await q(`COPY N FROM '${join(csvDir, "vertices.csv")}' (HEADER=true)`);
await q(`COPY E FROM '${join(csvDir, "edges.csv")}' (HEADER=true)`);

async function runKuzu(cypher) {
  const ms = [];
  let answer;
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    const rows = await q(cypher);
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    answer = Object.values(rows[0])[0];
  }
  return { ...stats(ms), answer };
}

console.log("query       knotwarden min/median ms   Kùzu min/median ms   ratio (median, Kùzu / knotwarden)");
for (const { name, cypher } of queries) {
  const kw = runKnotwarden(name);
  const kz = await runKuzu(cypher);
  const ratio = kz.median / kw.median;
  console.log(`${name.padEnd(11)} ${kw.min.toFixed(1)} / ${kw.median.toFixed(1)}`.padEnd(39) +
              `${kz.min.toFixed(1)} / ${kz.median.toFixed(1)}`.padEnd(21) +
              `${ratio >= 1 ? ratio.toFixed(2) + "x faster" : (1 / ratio).toFixed(2) + "x slower"}` +
              `   (answers ${kw.answer} / ${kz.answer})`);
}
