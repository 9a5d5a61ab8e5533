// The reference tokenizer library's answers, for the tokenizer tests and benchmark.
//   node oracle.cjs <tests/clients folder> <job.json> <answer.json>
// The job names what to do:
//   {"train": {"model": "BPE" | "WordPiece", "pre_tokenizer": "ByteLevel" | "Bert", "corpus": text}}
//       answers {"tokenizer": the trained tokenizer's JSON text}
//   {"tokenizers": [JSON text, ...], "texts": [...]}
//       answers {"results": [[{"ids": [...], "decoded": text}, ...] for each tokenizer]} (special
//       tokens added, then skipped when decoding)
//   {"tokenizer": JSON text, "texts": [...], "repeat": n}
//       answers {"seconds": [best time of n for each text]}, timed inside node
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const [clients, jobFile, answerFile] = process.argv.slice(2);
const ref = require(path.join(clients, 'node_modules', 'tokenizers-linux-x64-gnu'));

function train(spec) {
  const model = spec.model === 'WordPiece' ? ref.WordPiece.empty() : ref.BPE.empty();
  const tokenizer = new ref.Tokenizer(model);
  if (spec.pre_tokenizer === 'Bert') {
    tokenizer.setNormalizer(ref.bertNormalizer({}));
    tokenizer.setPreTokenizer(ref.bertPreTokenizer());
  } else {
    tokenizer.setPreTokenizer(ref.byteLevelPreTokenizer(false, true));
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-oracle-'));
  try {
    const corpus = path.join(dir, 'corpus.txt');
    fs.writeFileSync(corpus, spec.corpus);
    tokenizer.train([corpus]);
    const saved = path.join(dir, 'tokenizer.json');
    tokenizer.save(saved, false);
    return { tokenizer: fs.readFileSync(saved, 'utf8') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function encodeAll(tokenizer, texts) {
  const results = [];
  for (const text of texts) {
    const encoding = await tokenizer.encode(text, null, { addSpecialTokens: true });
    const ids = encoding.getIds();
    results.push({ ids, decoded: await tokenizer.decode(ids, true) });
  }
  return { results };
}

async function time(tokenizer, texts, repeat) {
  const seconds = [];
  for (const text of texts) {
    let best = Infinity;
    for (let i = 0; i < repeat; ++i) {
      const start = process.hrtime.bigint();
      await tokenizer.encode(text, null, { addSpecialTokens: false });
      best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
    }
    seconds.push(best);
  }
  return { seconds };
}

async function main() {
  const job = JSON.parse(fs.readFileSync(jobFile, 'utf8'));
  let answer;
  if (job.train) {
    answer = train(job.train);
  } else if (job.repeat) {
    answer = await time(ref.Tokenizer.fromString(job.tokenizer), job.texts, job.repeat);
  } else {
    answer = { results: [] };
    for (const json of job.tokenizers)
      answer.results.push((await encodeAll(ref.Tokenizer.fromString(json), job.texts)).results);
  }
  fs.writeFileSync(answerFile, JSON.stringify(answer));
}

main().catch((e) => {
  process.stderr.write(String((e && e.stack) || e) + '\n');
  process.exit(1);
});
