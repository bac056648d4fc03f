// Runs an interactive console program with its standard input and output on
// pipes, answering each prompt with the next answer only once the prompt has
// been printed, the way a person types. Answers written ahead of the prompts
// could be taken by a reader that buffers more than one line, and the test is
// about the program's behaviour at its prompts, not about read-ahead.
//
//   node drive.mjs <seconds> <transcript-file> <program> [argument...] -- [answer...]
//
// Writes everything the program printed on standard output to the transcript
// file (its standard error goes to ours), closes its standard input after the
// last answer, and exits with the program's exit status; 124 when the program
// has not ended within <seconds>, after killing it.
//
// With DRIVE_INTERRUPT_STALLED=<n> in the environment, a program that prints
// no prompt for <n> seconds after an answer gets one SIGINT, as a person
// pressing Ctrl-C at a transfer that does not end; it says so on stderr.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { constants } from 'node:os';

const [seconds, transcriptFile, ...rest] = process.argv.slice(2);
const separator = rest.indexOf('--');
if (!rest.length || separator < 1) {
  process.stderr.write('usage: node drive.mjs <seconds> <transcript-file> <program> [argument...] -- [answer...]\n');
  process.exit(2);
}
const [program, ...args] = rest.slice(0, separator);
const answers = rest.slice(separator + 1);

const prompts = ['option to select: ', 'Enter the pad link: ', 'Enter the pad format: ', 'Enter the IPFS hash: '];

const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
let transcript = Buffer.alloc(0);
let answered = 0;
let ended = false;
let timedOut = false;
const stallSeconds = Number(process.env.DRIVE_INTERRUPT_STALLED || 0);
let stallTimer = null;
let interrupted = false;

const watchForStall = () => {
  clearTimeout(stallTimer);
  if (!stallSeconds || interrupted) return;
  stallTimer = setTimeout(() => {
    interrupted = true;
    process.stderr.write(`drive: no prompt within ${stallSeconds} s of the last answer; sent SIGINT\n`);
    child.kill('SIGINT');
  }, stallSeconds * 1000);
};

// A program that exits before reading all answers must not kill the driver.
child.stdin.on('error', () => {});

const endInput = () => {
  if (!ended) {
    ended = true;
    child.stdin.end();
  }
};

child.stdout.on('data', (chunk) => {
  transcript = Buffer.concat([transcript, chunk]);
  const text = transcript.toString('utf8');
  if (!prompts.some((p) => text.endsWith(p))) return;
  clearTimeout(stallTimer);
  if (answered < answers.length) {
    child.stdin.write(answers[answered++] + '\n');
    watchForStall();
  } else {
    endInput();
  }
});

const timer = setTimeout(() => {
  process.stderr.write(`drive: ${program} still running after ${seconds} s; killed\n`);
  timedOut = true;
  child.kill('SIGKILL');
}, Number(seconds) * 1000);

child.on('error', (err) => {
  process.stderr.write(`drive: cannot run ${program}: ${err.message}\n`);
  process.exit(127);
});

child.on('close', (code, signal) => {
  clearTimeout(timer);
  clearTimeout(stallTimer);
  writeFileSync(transcriptFile, transcript);
  if (timedOut) process.exit(124);
  process.exit(code ?? 128 + (constants.signals[signal] ?? 0));
});
