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
  // Ours runs under a memory limit of 2 GB: it answers or fails with the
  // memory-limit error, once (a failure is not timed again).
  { name: "distinct_pairs", once: true,
    cypher: "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WITH DISTINCT a, c RETURN count(*)" },
];

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)] };
};

// ---- knotwarden ------------------------------------------------------------
// Each case in a process of its own, so that its peak resident set is the
// query's: the case reports it beside the resident set of the loaded graph.
function runKnotwarden(name, once) {
  const out = execFileSync(
    kwBench,
    [`--benchmark_filter=^BM_Peer/${name}$`, `--benchmark_repetitions=${once ? 1 : rounds}`,
     "--benchmark_min_time=0.001", "--benchmark_format=json"],
    { env: { ...process.env, KW_PEER_DIR: csvDir }, maxBuffer: 1 << 26 });
  const runs = JSON.parse(out).benchmarks.filter((b) => b.run_type === "iteration");
  if (runs[0]?.error_occurred) {
    // The cause alone, e.g. "Resource limit 'memory.limit' exceeded (...)".
    const lines = runs[0].error_message.split("\n");
    const cause = lines.find((l) => l.startsWith("Caused by: ")) ?? lines[0];
    return { min: NaN, median: NaN, cpu: NaN, answer: `failed: ${cause.replace("Caused by: ", "")}` };
  }
  const unit = (b) => ({ ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit]);
  const ms = runs.map((b) => b.real_time * unit(b));
  const cpu = stats(runs.map((b) => b.cpu_time * unit(b))).median;
  const peak = Math.max(...runs.map((b) => b.peak_rss_mb ?? 0));
  return { ...stats(ms), cpu, answer: runs[0]?.answer, graphMb: runs[0]?.graph_rss_mb, peakMb: peak };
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

async function runKuzu(cypher, once) {
  const ms = [];
  let answer;
  for (let i = 0; i < (once ? 1 : rounds); i++) {
    const t0 = process.hrtime.bigint();
    const rows = await q(cypher);
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    answer = Object.values(rows[0])[0];
  }
  return { ...stats(ms), answer };
}

// On a loaded machine wall time stretches with the wait for a core: our
// side's CPU time (the calling thread's) is printed beside it.
console.log("query          knotwarden min/median ms (cpu)   Kùzu min/median ms   ratio (median, Kùzu / knotwarden)   peak/graph MB");
for (const { name, cypher, once } of queries) {
  const kw = runKnotwarden(name, once);
  const kz = await runKuzu(cypher, once);
  const ratio = kz.median / kw.median;
  const shown = Number.isNaN(ratio) ? "no answer"
                : ratio >= 1 ? ratio.toFixed(2) + "x faster" : (1 / ratio).toFixed(2) + "x slower";
  console.log(`${name.padEnd(14)} ${kw.min.toFixed(1)} / ${kw.median.toFixed(1)} (${kw.cpu.toFixed(1)})`.padEnd(48) +
              `${kz.min.toFixed(1)} / ${kz.median.toFixed(1)}`.padEnd(21) + shown.padEnd(37) +
              (kw.peakMb ? `${kw.peakMb.toFixed(0)}/${kw.graphMb.toFixed(0)}` : "-") +
              `   (answers ${kw.answer} / ${kz.answer})`);
}
