// ohmlog's publishers end to end: /metrics checked by promtool and scraped by a real Prometheus
// server, and MQTT through a real mosquitto broker watched by mosquitto_sub, with the broker
// away at the start, killed and started again. Every server here listens on 127.0.0.1. Run by
// CTest inside tests/rig/sandbox --network: node --test tests/logger/publish_tests.mjs
// (OHM_NATIVE_BIN names the build; under ThreadSanitizer a race ends a program with status 66).
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

const BIN = process.env.OHM_NATIVE_BIN;
const dir = mkdtempSync(path.join(tmpdir(), "ohm-publish-"));
const started = [];
const races = [];

after(() => {
  started.forEach((child) => child.exitCode === null && child.kill("SIGKILL"));
  rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(races, [], "no program saw a data race");
});

// A program, its output gathered as it comes.
function run(program, args, env = {}) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  started.push(child);
  child.out = "";
  child.err = "";
  child.stdout.on("data", (chunk) => (child.out += chunk));
  child.stderr.on("data", (chunk) => (child.err += chunk));
  child.ended = new Promise((resolve) => child.on("close", (code) => {
    if (code === 66) {
      races.push(child.err);
    }
    resolve(code);
  }));
  return child;
}

async function until(what, check, ms = 20000) {
  for (const start = Date.now(); Date.now() - start < ms; await new Promise((r) => setTimeout(r, 50))) {
    const found = await check();
    if (found) {
      return found;
    }
  }
  throw new Error(`gave up waiting for ${what}: ${started.map((child) => child.spawnargs.join(" ") + ": " + child.out.slice(-300) + child.err.slice(-300)).join("\n")}`);
}

const freePort = () => new Promise((resolve) => {
  const probe = net.createServer().listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

const fetch = (port, target) => new Promise((resolve) => {
  http.get({ host: "127.0.0.1", port, path: target }, (response) => {
    let body = "";
    response.on("data", (chunk) => (body += chunk));
    response.on("end", () => resolve(body));
  }).on("error", () => resolve(""));
});

async function meter(readings) {
  const sim = run(path.join(BIN, "metersim"), readings.flatMap((frame) => ["--reading", frame]));
  return until("metersim", () => sim.out.match(/^(\/dev\/pts\/\d+)$/m)?.[1]);
}

async function broker(port, extra = []) {
  const conf = path.join(dir, `broker-${port}.conf`);
  // Run as root, it would become the user mosquitto, who may not read the test's files.
  writeFileSync(conf, ["persistence false", "user root", "per_listener_settings true", `listener ${port} 127.0.0.1`,
    ...extra].join("\n") + "\n");
  const mosquitto = run("/usr/sbin/mosquitto", ["-c", conf]);
  await until("the broker", () => / running$/m.test(mosquitto.err));
  return mosquitto;
}

// One broker for most tests: anonymous on `plain`, user lab with password secret on `password`,
// TLS on `tls` with a certificate for 127.0.0.1 signed by ca.crt (other.crt signed nothing).
let shared;
async function sharedBroker() {
  if (!shared) {
    const ssl = (...args) => assert.equal(spawnSync("/usr/bin/openssl", args, { cwd: dir }).status, 0, args.join(" "));
    const key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"];
    ssl("req", "-x509", ...key, "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=ohm test authority");
    ssl("req", "-x509", ...key, "-keyout", "other.key", "-out", "other.crt", "-subj", "/CN=another authority");
    ssl("req", ...key, "-keyout", "broker.key", "-out", "broker.csr", "-subj", "/CN=127.0.0.1");
    writeFileSync(path.join(dir, "san"), "subjectAltName=IP:127.0.0.1\n");
    ssl("x509", "-req", "-in", "broker.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
      "-extfile", "san", "-out", "broker.crt");
    const passwords = path.join(dir, "passwords");
    assert.equal(spawnSync("/usr/bin/mosquitto_passwd", ["-c", "-b", passwords, "lab", "secret"]).status, 0);
    const [plain, password, tls] = [await freePort(), await freePort(), await freePort()];
    const at = (file) => path.join(dir, file);
    const process = await broker(plain, ["allow_anonymous true", `listener ${password} 127.0.0.1`,
      "allow_anonymous false", `password_file ${passwords}`, `listener ${tls} 127.0.0.1`, "allow_anonymous true",
      `cafile ${at("ca.crt")}`, `certfile ${at("broker.crt")}`, `keyfile ${at("broker.key")}`]);
    shared = { plain, password, tls, process };
  }
  return shared;
}

// Every message on the broker from the moment it is listening, with its retain flag and QoS as
// published (MQTT 5's retain-as-published, every QoS taken).
async function watch(port) {
  // Line by line, not as the C library buffers a pipe.
  const sub = run("/usr/bin/stdbuf", ["-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", String(port),
    "-V", "5", "--retain-as-published", "-q", "2", "-F", "%r %q %t %p", "-t", "#"]);
  await until("the subscriber", () => {
    spawnSync("/usr/bin/mosquitto_pub", ["-h", "127.0.0.1", "-p", String(port), "-t", "ohm-test/ready", "-m", "1"]);
    return sub.out.includes(" ohm-test/ready ");
  });
  return sub;
}

const received = (sub) => sub.out.split("\n").filter((line) => line && !line.includes(" ohm-test/ready ")).map((line) => {
  const [retain, qos, topic] = line.split(" ", 3);
  return { retain: retain === "1", qos: Number(qos), topic, payload: line.slice(retain.length + qos.length + topic.length + 3) };
});
const messages = (sub, topic) => received(sub).filter((message) => message.topic === topic).map((message) => message.payload);
const configs = (sub, topic) => messages(sub, topic).map((text) => JSON.parse(text));
// What a new subscriber would be given: each topic's last retained payload, none when cleared.
const retainedNow = (sub) => Object.fromEntries(Object.entries(Object.fromEntries(received(sub)
  .filter((message) => message.retain).map((message) => [message.topic, message.payload])))
  .filter(([, payload]) => payload !== ""));
const ohmlog = (args, env) => run(path.join(BIN, "ohmlog"), args, env);
// "charge 208.8 uAh" in the summary as 0.0002088.
const summarised = (text, what) => {
  const [, number, prefix] = text.match(new RegExp(`${what} (\\S+) ([mu]?)`));
  return Number(number) * { "": 1, m: 1e-3, u: 1e-6 }[prefix];
};

test("/metrics passes promtool, and a Prometheus server scrapes the reading", async () => {
  const device = await meter(["DC  1.500   V"]);
  const amperes = await meter(["DC  0.500   A"]);
  const log = run(path.join(BIN, "ohmlog"), ["-i", "0.3", "--alarm", "U:V>2", "--power", "U,I", "--serve",
    "127.0.0.1:0", `U=${device}`, `I=${amperes}`]);
  const port = Number(await until("the URL", () => log.err.match(/served at http:\/\/127\.0\.0\.1:(\d+)\//)?.[1]));
  const metrics = await until("a reading and some energy", async () => {
    const text = await fetch(port, "/metrics");
    return /^ohm_energy_joules\{meter="U,I"\} [1-9]/m.test(text) && text.includes("ohm_volts{") && text;
  });
  assert.match(metrics, /^ohm_volts\{meter="U",mode="DC"\} 1\.5$/m);
  assert.match(metrics, /^ohm_alarm_active\{rule="U:V>2",meter="U"\} 0$/m);
  assert.match(metrics, /^ohm_readings_total\{meter="U",status="ok"\} \d+$/m);
  assert.match(metrics, /^ohm_charge_coulombs\{meter="I"\} \d+\.\d+$/m);
  assert.match(metrics, /^ohm_port_up\{meter="U"\} 1$/m);
  const stamp = Number(metrics.match(/^ohm_last_reading_timestamp_seconds\{meter="U"\} ([\d.]+)$/m)[1]);
  assert.ok(Math.abs(stamp - Date.now() / 1000) < 60, `${stamp} is now`);
  const lint = spawnSync("/usr/bin/promtool", ["check", "metrics"], { input: metrics, encoding: "utf8" });
  assert.equal(lint.status, 0, lint.stdout + lint.stderr);

  const web = await freePort();
  const config = path.join(dir, "prometheus.yml");
  writeFileSync(config, `global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: ohmlog\n` +
    `    static_configs:\n      - targets: ["127.0.0.1:${port}"]\n`);
  run("/usr/bin/prometheus", [`--config.file=${config}`, `--web.listen-address=127.0.0.1:${web}`,
    `--storage.tsdb.path=${path.join(dir, "tsdb")}`]);
  const value = await until("Prometheus to answer", async () => {
    const answer = await fetch(web, "/api/v1/query?query=" + encodeURIComponent('ohm_volts{meter="U"}'));
    try {
      return JSON.parse(answer).data.result[0]?.value[1];
    } catch {
      return undefined;
    }
  }, 30000);
  assert.equal(value, "1.5");
  log.kill("SIGINT");
  assert.equal(await log.ended, 0);
});

test("MQTT for Home Assistant: readings, power, energy, charge and alarms with the flags the broker keeps; a later run with fewer meters; a second logger on the node refused", async () => {
  const { plain } = await sharedBroker();
  const sub = await watch(plain);
  const [volts, amperes] = await Promise.all([meter(["DC 12.001   V"]), meter(["DC  0.501   A"])]);
  const url = `mqtt://127.0.0.1:${plain}`;
  const first = ohmlog(["-n", "6", "--power", "U,I", "--alarm", "U:V>12", "--alarm", "P>7W", "--serve", "127.0.0.1:0",
    "--mqtt", url, "--mqtt-node", "pair", `U=${volts}`, `I=${amperes}`]);
  const web = Number(await until("the URL", () => first.err.match(/served at http:\/\/127\.0\.0\.1:(\d+)\//)?.[1]));
  assert.match(await fetch(web, "/metrics"), /^ohm_mqtt_connected 1$/m);
  assert.deepEqual(JSON.parse(await fetch(web, "/latest.json")).mqtt,
    { broker: `127.0.0.1:${plain}`, node: "pair", connected: true, problem: null });
  assert.equal(await first.ended, 0);
  await until("the end", () => messages(sub, "ohm/pair/availability").at(-1) === "offline");

  const flags = (topic) => [...new Set(received(sub).filter((message) => message.topic === topic)
    .map((message) => `${message.retain ? "retained" : "not retained"}, QoS ${message.qos}`))];
  const kept = "retained, QoS 1";
  for (const [topic, expected] of [["ohm/pair/availability", kept], ["ohm/pair/U/availability", kept],
    ["ohm/pair/sensors", kept], ["homeassistant/sensor/pair_U/config", kept], ["homeassistant/sensor/pair_power/config", kept],
    ["homeassistant/sensor/pair_energy/config", kept], ["homeassistant/sensor/pair_I_charge/config", kept],
    ["homeassistant/binary_sensor/pair_alarm_U_V_above_12/config", kept], ["ohm/pair/alarm/U_V_above_12", kept],
    ["ohm/pair/alarm", "not retained, QoS 1"], ["ohm/pair/U/reading", "not retained, QoS 0"],
    ["ohm/pair/power/reading", "not retained, QoS 0"], ["ohm/pair/power/energy", "not retained, QoS 0"],
    ["ohm/pair/I/charge", "not retained, QoS 0"]]) {
    assert.deepEqual(flags(topic), [expected], topic);
  }
  assert.deepEqual(messages(sub, "ohm/pair/availability"), ["online", "offline"]);
  assert.deepEqual(messages(sub, "ohm/pair/I/availability"), ["online", "offline"], "every meter offline at the end");
  assert.equal(messages(sub, "ohm/pair/U/reading").length, 6);
  const announced = received(sub).filter((message) => message.topic.endsWith("/config")).map((message) => message.topic);
  assert.equal(announced.length, 7);
  assert.equal(new Set(announced).size, 7, "each announced once: no unit changed");
  assert.deepEqual(messages(sub, "ohm/pair/alarm/U_V_above_12"), ["OFF", "ON"]);
  assert.deepEqual(messages(sub, "ohm/pair/alarm/P_above_7W"), ["OFF"]);
  assert.equal(JSON.parse(messages(sub, "ohm/pair/alarm")[0]).state, "raised");
  assert.deepEqual([...new Set(messages(sub, "ohm/pair/power/reading").map((text) => JSON.parse(text).value))], ["6.012501"]);

  const [volt] = configs(sub, "homeassistant/sensor/pair_U/config");
  assert.deepEqual([volt.default_entity_id, volt.object_id, volt.unique_id, volt.device.name], ["sensor.pair_u", undefined, "ohmlog_pair_U", "ohmlog pair"]);
  const [power] = configs(sub, "homeassistant/sensor/pair_power/config");
  assert.deepEqual([power.unit_of_measurement, power.device_class, power.state_class], ["W", "power", "measurement"]);
  const [energy] = configs(sub, "homeassistant/sensor/pair_energy/config");
  assert.deepEqual([energy.device_class, energy.state_class, energy.unit_of_measurement, energy.state_topic],
    ["energy", "total", "Wh", "ohm/pair/power/energy"]);
  const [charge] = configs(sub, "homeassistant/sensor/pair_I_charge/config");
  assert.deepEqual([charge.device_class, charge.state_class, charge.unit_of_measurement, charge.state_topic],
    [undefined, "total", "Ah", "ohm/pair/I/charge"]);
  for (const total of [energy, charge]) {
    assert.deepEqual([total.value_template, total.last_reset_value_template], ["{{ value_json.value }}", "{{ value_json.last_reset }}"]);
  }
  const [alarm] = configs(sub, "homeassistant/binary_sensor/pair_alarm_U_V_above_12/config");
  assert.deepEqual([alarm.device_class, alarm.state_topic, alarm.default_entity_id],
    ["problem", "ohm/pair/alarm/U_V_above_12", "binary_sensor.pair_alarm_u_v_above_12"]);
  const energies = messages(sub, "ohm/pair/power/energy").map((text) => JSON.parse(text));
  assert.equal(new Set(energies.map((each) => each.last_reset)).size, 1);
  assert.ok(Date.parse(energies[0].last_reset) <= Date.parse(energies[0].time), "the run's start");
  for (const [topic, what] of [["ohm/pair/power/energy", "energy"], ["ohm/pair/I/charge", "charge"]]) {
    const last = Number(JSON.parse(messages(sub, topic).at(-1)).value);
    assert.ok(Math.abs(last / summarised(first.err, what) - 1) < 0.001, `the summary's ${what}, in Wh and Ah`);
  }
  assert.equal(messages(sub, "ohm/pair/power/energy").length, messages(sub, "ohm/pair/power/reading").length + 1, "and at the end");
  assert.equal(messages(sub, "ohm/pair/I/charge").length, 7, "at each reading and at the end");

  // The same meters again: nothing of theirs is cleared at the start, not even the charge
  // sensor before I reads DC amperes (Home Assistant would delete it, and its settings).
  const lists = messages(sub, "ohm/pair/sensors").length;
  const again = ohmlog(["-n", "2", "--mqtt", url, "--mqtt-node", "pair", `U=${volts}`, `I=${amperes}`]);
  assert.equal(await again.ended, 0);
  await until("the end", () => messages(sub, "ohm/pair/availability").length === 4);
  assert.ok(!messages(sub, "homeassistant/sensor/pair_I_charge/config").includes(""), "never cleared");
  assert.ok(messages(sub, "ohm/pair/sensors").slice(lists).every((list) => list.includes("pair_I_charge")), "owned all along");

  // U alone on the node, after a will that was lost (the broker's state kept across a power
  // cut: this machine's "online" is no other logger's): what the first run announced and this
  // one does not is cleared; a second logger on this machine is refused; killed, its will says
  // offline. Then a logger of another machine holds the node: refused.
  const retain = (topic, payload) => assert.equal(spawnSync("/usr/bin/mosquitto_pub",
    ["-h", "127.0.0.1", "-p", String(plain), "-q", "1", "-r", "-t", topic, "-m", payload]).status, 0);
  retain("ohm/pair/availability", "online");
  const readings = messages(sub, "ohm/pair/U/reading").length;
  const second = ohmlog(["--mqtt", url, "--mqtt-node", "pair", `U=${volts}`]);
  await until("the second run", () => messages(sub, "ohm/pair/U/reading").length > readings);
  const here = ohmlog(["-n", "1", "--mqtt", url, "--mqtt-node", "pair", `I=${amperes}`]);
  assert.equal(await here.ended, 2);
  assert.match(here.err, /^ohmlog: another ohmlog on this machine publishes as node pair; name this one with --mqtt-node\n/);
  // Its file of options checked while it runs: the check connects to nothing and holds no node.
  writeFileSync(path.join(dir, "pair.conf"), `mqtt ${url}\nmqtt-node pair\nmeter U=${volts}\n`);
  const check = ohmlog(["--check-config", path.join(dir, "pair.conf")]);
  assert.equal(await check.ended, 0, check.err);
  second.kill("SIGKILL");
  await until("the will", () => messages(sub, "ohm/pair/availability").at(-1) === "offline");
  const left = retainedNow(sub);
  assert.deepEqual(Object.keys(left).filter((topic) => topic.includes("pair")).sort(), ["homeassistant/sensor/pair_U/config",
    "ohm/pair/U/availability", "ohm/pair/availability", "ohm/pair/sensors"]);
  assert.deepEqual(JSON.parse(left["ohm/pair/sensors"]).topics, ["homeassistant/sensor/pair_U/config", "ohm/pair/U/availability"]);
  assert.equal(left["ohm/pair/availability"], "offline", "the will is retained");
  retain("ohm/pair/sensors", JSON.stringify({ logger: "elsewhere", topics: [] }));
  retain("ohm/pair/availability", "online");
  const elsewhere = ohmlog(["-n", "1", "--mqtt", url, "--mqtt-node", "pair", `I=${amperes}`]);
  assert.equal(await elsewhere.ended, 2);
  assert.match(elsewhere.err, /^ohmlog: node pair is online on 127\.0\.0\.1:\d+: another ohmlog publishes as pair; name this one with --mqtt-node \(if none runs, clear the node: mosquitto_pub -r -n -t ohm\/pair\/availability\)\n/);
});

test("MQTT says what goes wrong, at once and in the summary: login, name, certificate, refusal; a password file's line end", async () => {
  const { plain, password, tls, process: mosquitto } = await sharedBroker();
  const sub = await watch(plain);
  const free = await freePort();
  const refusals = () => mosquitto.err.split("not authorised").length;
  const before = refusals();
  writeFileSync(path.join(dir, "password.crlf"), "secret\r\n");
  const cases = [
    { cause: "login refused \\(not authorised\\)", url: `mqtt://lab@127.0.0.1:${password}`, env: { OHM_MQTT_PASSWORD: "guess" }, serve: true },
    { cause: "name not found \\(broker\\.invalid: (?!Unknown error)", url: "mqtt://broker.invalid" },
    { cause: "certificate refused", url: `mqtts://127.0.0.1:${tls}`, args: ["--mqtt-cafile", path.join(dir, "other.crt")] },
    { cause: "connection refused", url: `mqtt://127.0.0.1:${free}` },
    { cause: "connection refused", url: `mqtts://127.0.0.1:${free}`, args: ["--mqtt-cafile", path.join(dir, "ca.crt")] },
    { cause: "connection lost", url: `mqtt://127.0.0.1:${tls}` },
    // The sandbox's network has nothing but its loopback.
    ...(process.env.OHM_SANDBOX_NETWORK === "1" ? [{ cause: "Network is unreachable", url: "mqtt://192.0.2.1" }] : []),
    { node: "crlf", url: `mqtt://lab@127.0.0.1:${password}`, args: ["--mqtt-password-file", path.join(dir, "password.crlf")] },
    { node: "env", url: `mqtt://lab@127.0.0.1:${password}`, env: { OHM_MQTT_PASSWORD: "secret" } },
    { node: "tls", url: `mqtts://127.0.0.1:${tls}`, args: ["--mqtt-cafile", path.join(dir, "ca.crt")] },
  ];
  await Promise.all(cases.map(async (each, index) => {
    const device = await meter(["DC  1.000   A"]);
    const log = ohmlog([...(each.cause ? [] : ["-n", "3"]), ...(each.serve ? ["--serve", "127.0.0.1:0"] : []), "--mqtt", each.url,
      ...(each.args ?? []), "--mqtt-node", each.node ?? `failing-${index}`, `I=${device}`], each.env);
    if (!each.cause) {
      assert.equal(await log.ended, 0);
      return until(`the readings of ${each.node}`, () => messages(sub, `ohm/${each.node}/I/reading`).length === 3);
    }
    // Said at the start, before Ctrl-C is taken: the CSV's header comes after.
    await until(each.cause, () => new RegExp(`ohmlog: mqtt: no connection to [^ ]+: ${each.cause}`).test(log.err) &&
      log.out.length > 0);
    if (each.serve) {
      await until("a second attempt", () => refusals() > before + 1);
      const web = Number(log.err.match(/served at http:\/\/127\.0\.0\.1:(\d+)\//)[1]);
      assert.match(await fetch(web, "/metrics"), /^ohm_mqtt_connected 0$/m);
      const state = JSON.parse(await fetch(web, "/latest.json")).mqtt;
      assert.deepEqual([state.connected, state.problem], [false, "login refused (not authorised)"]);
    }
    log.kill("SIGINT");
    assert.equal(await log.ended, 0);
    assert.match(log.err, new RegExp(`  mqtt: 0 messages published, \\d+ dropped; the last failure: ${each.cause}`));
    assert.equal(log.err.match(/no connection to/g).length, 1, "said once");
  }));
  assert.deepEqual(received(sub).filter((message) => message.topic.startsWith("ohm/failing")), []);
});

test("MQTT settings that cannot work are refused at start, before anything is published", async () => {
  const { plain, password, tls } = await sharedBroker();
  const sub = await watch(plain);
  const retained = received(sub).length; // what earlier tests left
  const device = await meter(["DC  1.000   V"]);
  writeFileSync(path.join(dir, "no-certificate.pem"), "not a certificate\n");
  const broker = `mqtt://127.0.0.1:${plain}`;
  for (const [args, said, env] of [
    [["--mqtt", broker, "--mqtt-cafile", path.join(dir, "ca.crt")], "--mqtt-cafile is for mqtts://"],
    [["--mqtt", `mqtt://lab:S3cret@127.0.0.1:${password}`], "bad --mqtt 'mqtt://lab:...@127.0.0.1:\\d+': no password in the URL, where the process list shows it; give it in OHM_MQTT_PASSWORD or --mqtt-password-file"],
    [["--mqtt", `mqtts://127.0.0.1:${tls}`, "--mqtt-cafile", "/nonexistent/ca.pem"], "cannot read --mqtt-cafile /nonexistent/ca.pem: No such file or directory"],
    [["--mqtt", `mqtts://127.0.0.1:${tls}`, "--mqtt-cafile", dir], `cannot read --mqtt-cafile ${dir}: not a file`],
    [["--mqtt", `mqtts://127.0.0.1:${tls}`, "--mqtt-cafile", path.join(dir, "no-certificate.pem")], "--mqtt-cafile \\S+/no-certificate.pem holds no certificate"],
    [["--mqtt", broker], "a password \\(OHM_MQTT_PASSWORD or --mqtt-password-file\\) needs a user", { OHM_MQTT_PASSWORD: "secret" }],
    [["--mqtt", "http://127.0.0.1"], "bad --mqtt 'http://127.0.0.1': mqtt://\\[USER@\\]HOST\\[:PORT\\] or mqtts://\\.\\.\\."],
    [["--mqtt", "mqtt://127.0.0.1:65536"], "bad --mqtt 'mqtt://127.0.0.1:65536': the port is a number from 1 to 65535"],
    [["--mqtt", "mqtt://lab@"], "bad --mqtt 'mqtt://lab@': no broker named"],
    [["--mqtt", `mqtts://127.0.0.1:${tls}`], "mqtts:// needs --mqtt-cafile, the authority that signed the broker's certificate"],
    [["--mqtt", `mqtt://lab@127.0.0.1:${password}`, "--mqtt-password-file", "/nonexistent/secret"], "cannot read the MQTT password from /nonexistent/secret: No such file or directory"],
    [["--mqtt", `mqtt://lab@127.0.0.1:${password}`, "--mqtt-password-file", "/dev/null"], "cannot read the MQTT password from /dev/null: the file holds none"],
    [["--mqtt", broker, "--power", "U,power", `power=${path.join(dir, "no-port")}`], "the meter power and the power of --power would share the MQTT sensor refused_power"],
    ...["Prüfstand 7", "a+b", "a#b", "a/b"].map((node) => [["--mqtt", broker, "--mqtt-node", node], `bad --mqtt-node '${node.replace("+", "\\+")}': letters, digits, _ and -`]),
  ]) {
    const log = ohmlog(["-n", "1", "--mqtt-node", "refused", ...args, `U=${device}`], env);
    assert.equal(await log.ended, 2, args.join(" "));
    assert.match(log.err, new RegExp(`^ohmlog: ${said}`));
    assert.doesNotMatch(log.err, /S3cret/);
  }
  assert.deepEqual(received(sub).slice(retained), []);
});

test("MQTT: SIGTERM ends a run whose broker address drops connection attempts", async () => {
  const { plain, process: mosquitto } = await sharedBroker();
  // A stopped broker whose queue of connections not yet accepted is full: the system drops the
  // next attempts.
  mosquitto.kill("SIGSTOP");
  const queued = [];
  for (let accepted = true; accepted;) {
    const socket = net.connect(plain, "127.0.0.1").on("error", () => {});
    queued.push(socket);
    accepted = await new Promise((resolve) => {
      socket.once("connect", () => resolve(true));
      setTimeout(() => resolve(false), 300);
    });
  }
  try {
    const device = await meter(["DC  1.000   V"]);
    const log = ohmlog(["--mqtt", `mqtt://127.0.0.1:${plain}`, "--mqtt-node", "dropped", `U=${device}`]);
    await until("rows", () => log.out.split("\n").length > 3);
    const stopped = Date.now();
    log.kill("SIGTERM");
    assert.equal(await log.ended, 0);
    assert.ok(Date.now() - stopped < 10000, `${Date.now() - stopped} ms`);
    assert.match(log.err, /  mqtt: 0 messages published, [1-9]\d* dropped before 127\.0\.0\.1:\d+ answered\n/);
  } finally {
    queued.forEach((socket) => socket.destroy());
    mosquitto.kill("SIGCONT");
  }
});

test("MQTT: a broker away at the start, then readings, availability, alarms and discovery, a broker killed and back", async () => {
  // W keeps the alarm raised while U raises and clears it.
  const lowMeter = run(path.join(BIN, "metersim"), ["--reading", "DC  2.000   V", "--link", path.join(dir, "low")]);
  const [device, low] = await Promise.all([meter(["DC  2.500   V", "DC  2.400   V", "OH  0.998KOhm"]),
    until("metersim", () => lowMeter.out.includes("/dev/pts/") && path.join(dir, "low"))]);
  const port = await freePort();
  const log = ohmlog(["-i", "0.25", "--alarm", "V<2.45", "--mqtt", `mqtt://127.0.0.1:${port}`, "--mqtt-node", "bench-7",
    `U=${device}`, `W=${low}`]);
  await until("rows while the broker is away", () => log.out.split("\n").length > 4);
  assert.match(log.err, /ohmlog: mqtt: no connection to 127\.0\.0\.1:\d+: connection refused; trying again\n/);
  let mosquitto = await broker(port, ["allow_anonymous true"]);
  let sub = await watch(port);
  // The retained announcement comes first, for whichever unit the dial showed last.
  const announced = (unit) => configs(sub, "homeassistant/sensor/bench-7_U/config").find((config) => config.unit_of_measurement === unit);
  const [volts, ohms] = await until("both units announced", () => announced("V") && announced("\u03a9") &&
    [announced("V"), announced("\u03a9")], 30000);
  assert.deepEqual(volts.availability, [{ topic: "ohm/bench-7/availability" }, { topic: "ohm/bench-7/U/availability" }]);
  assert.equal(volts.availability_mode, "all");
  assert.equal(volts.state_topic, "ohm/bench-7/U/reading");
  assert.equal(volts.unique_id, "ohmlog_bench-7_U");
  assert.equal(volts.default_entity_id, "sensor.bench_7_u");
  assert.equal(volts.device.identifiers[0], "ohmlog_bench-7");
  assert.equal(volts.state_class, "measurement");
  assert.deepEqual([volts.unit_of_measurement, volts.device_class], ["V", "voltage"]);
  assert.deepEqual([ohms.unit_of_measurement, ohms.device_class], ["\u03a9", undefined], "the dial turned");
  assert.match(volts.value_template, /value_json\.value/);
  const reading = JSON.parse(messages(sub, "ohm/bench-7/U/reading")[0]);
  assert.equal(reading.meter, "U");
  assert.ok(["2.5", "2.4", "998"].includes(reading.value));
  await until("an alarm cleared on U", () => messages(sub, "ohm/bench-7/alarm").some((text) => JSON.parse(text).state === "cleared"));
  assert.equal(JSON.parse(messages(sub, "ohm/bench-7/alarm")[0]).rule, "V<2.45");
  const states = messages(sub, "ohm/bench-7/alarm/V_below_2_45");
  assert.deepEqual([...new Set(states.slice(states.indexOf("ON")))], ["ON"], "raised on W from then on");
  assert.ok(messages(sub, "ohm/bench-7/availability").includes("online"));
  assert.match(log.err, /ohmlog: mqtt: connected to 127\.0\.0\.1:\d+\n/);

  mosquitto.kill("SIGKILL");
  await mosquitto.ended;
  const rows = log.out.split("\n").length;
  await until("rows while the broker is gone", () => log.out.split("\n").length > rows + 3);
  mosquitto = await broker(port, ["allow_anonymous true"]);
  sub = await watch(port);
  await until("the logger back online", () => messages(sub, "ohm/bench-7/availability").includes("online") &&
    messages(sub, "ohm/bench-7/U/reading").length > 0, 40000);
  assert.ok(["V", "\u03a9"].includes(configs(sub, "homeassistant/sensor/bench-7_U/config")[0].unit_of_measurement), "announced again with its unit");
  lowMeter.kill("SIGUSR2"); // W's adapter pulled out
  await until("W offline while its port is lost", () => messages(sub, "ohm/bench-7/W/availability").includes("offline"));
  log.kill("SIGINT");
  assert.equal(await log.ended, 0);
  await until("offline", () => messages(sub, "ohm/bench-7/availability").includes("offline"));
  assert.match(log.err, /no connection to 127\.0\.0\.1:\d+: connection lost; trying again\n/);
  assert.equal(log.err.match(/connected to/g).length, 2, "each time the broker is reached after a failure");
  assert.match(log.err, /; the last failure: connection (lost|refused) \(connected again since\)\n/);
  const [sent, dropped] = log.err.match(/  mqtt: (\d+) messages published, (\d+) dropped/).slice(1).map(Number);
  assert.ok(sent > 5 && dropped > 0, log.err);
});
