'use strict';
// The simulated phone's tool set: 60 tools in eight namespaces, each with its
// listing (name, description, input_schema) and a default handler.
//
// A handler gets (args, ctx) where ctx = { state, sim, name } and returns the
// tool's result (any JSON value, or undefined for "no result"), possibly via a
// promise. It throws ToolError for an ok:false reply.

const crypto = require('node:crypto');
const { phoneScreenPng, cameraPng } = require('./png');

class ToolError extends Error {
  constructor(code, message, details, remediation) {
    super(message);
    this.code = code;
    this.details = details;
    this.remediation = remediation;
  }
}

const NAMESPACES = ['app', 'ui', 'hardware', 'package', 'storage', 'model', 'debug', 'control'];

const TASK_STATUSES = ['pending', 'in_progress', 'completed', 'failed', 'cancelled', 'deleted', 'timeout'];

// ---- schema helpers -------------------------------------------------------

function obj(properties = {}, required = [], extra = {}) {
  const schema = { type: 'object', properties };
  if (required.length) schema.required = required;
  return Object.assign(schema, extra);
}
const str = (description, extra = {}) => Object.assign({ type: 'string', description }, extra);
const int = (description, extra = {}) => Object.assign({ type: 'integer', description }, extra);
const num = (description, extra = {}) => Object.assign({ type: 'number', description }, extra);
const bool = (description) => ({ type: 'boolean', description });
const arr = (description, items) => (items ? { type: 'array', description, items } : { type: 'array', description });
const anyObj = (description) => ({ type: 'object', description });

function jsonType(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  if (typeof v === 'number') return Number.isInteger(v) ? 'integer' : 'number';
  return typeof v;
}

function typeMatches(want, v) {
  const have = jsonType(v);
  if (want === 'number') return have === 'number' || have === 'integer';
  return want === have;
}

// Checks the arguments against the parts of a schema that the phone enforces:
// required members, JSON types, enums and numeric bounds of top-level members.
function checkArgs(schema, args) {
  if (!schema || typeof schema !== 'object') return;
  for (const key of schema.required || []) {
    if (!(key in args) || args[key] === null) {
      throw new ToolError('invalid_args', `missing required argument "${key}"`, { argument: key },
        'Pass every argument that the tool\'s input_schema lists as required.');
    }
  }
  const props = schema.properties || {};
  for (const [key, value] of Object.entries(args)) {
    const p = props[key];
    if (!p || value === null) continue;
    if (p.type) {
      const wants = Array.isArray(p.type) ? p.type : [p.type];
      if (!wants.some((t) => typeMatches(t, value))) {
        throw new ToolError('invalid_args', `argument "${key}" must be of type ${wants.join(' or ')}, got ${jsonType(value)}`,
          { argument: key, expected: wants, got: jsonType(value) });
      }
    }
    if (p.enum && !p.enum.includes(value)) {
      throw new ToolError('invalid_args', `argument "${key}" must be one of ${p.enum.join(', ')}`,
        { argument: key, allowed: p.enum });
    }
    if (typeof value === 'number') {
      if (p.minimum !== undefined && value < p.minimum) {
        throw new ToolError('invalid_args', `argument "${key}" must be at least ${p.minimum}`, { argument: key });
      }
      if (p.maximum !== undefined && value > p.maximum) {
        throw new ToolError('invalid_args', `argument "${key}" must be at most ${p.maximum}`, { argument: key });
      }
    }
  }
}

// ---- shared helpers ---------------------------------------------------------

const nowIso = () => new Date().toISOString();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function findTask(state, id) {
  return state.tasks.find((t) => t.id === id);
}

function requireTask(state, id) {
  const task = findTask(state, id);
  if (!task) {
    throw new ToolError('invalid_args', `unknown task_id "${id}"`, { task_id: id },
      'List the tasks with control.task_list to find valid ids.');
  }
  return task;
}

function touch(task, fields) {
  Object.assign(task, fields, { updated_at: nowIso() });
  return task;
}

function appKey(args) {
  return typeof args.app_id === 'string' && args.app_id !== '' ? args.app_id : '_global';
}

function bucket(map, key) {
  if (!map[key]) map[key] = {};
  return map[key];
}

function imageResult(png, mime, extra) {
  return Object.assign({ _image_base64: png.toString('base64'), _image_mime: mime }, extra);
}

// ---- the catalogue ------------------------------------------------------------

const TOOLS = [
  // app
  {
    name: 'app.list',
    description: 'List the micro-apps installed on the phone.',
    input_schema: obj(),
    handler: (args, { state }) => {
      const apps = Object.entries(state.apps).map(([id, a]) => ({
        app_id: id,
        name: a.name,
        version: a.version,
        updated_at: a.updated_at,
        active: state.activeApp === id,
      }));
      return { apps, count: apps.length };
    },
  },
  {
    name: 'app.delete',
    description: 'Delete an installed micro-app and its stored state.',
    input_schema: obj({ app_id: str('Id of the app to delete') }, ['app_id']),
    handler: (args, { state }) => {
      if (!state.apps[args.app_id]) throw new ToolError('invalid_args', `unknown app_id "${args.app_id}"`);
      delete state.apps[args.app_id];
      delete state.uiState[args.app_id];
      if (state.activeApp === args.app_id) state.activeApp = null;
      return { deleted: true, app_id: args.app_id };
    },
  },

  // ui
  {
    name: 'ui.set_active_spec',
    description: 'Deploy a declarative UI spec (version 1) as the active micro-app.',
    input_schema: obj({
      app_id: str('Id of the app; a new id installs a new app'),
      spec: anyObj('The UI spec: version, initialScreen, screens'),
      name: str('Display name of the app'),
    }, ['app_id', 'spec']),
    handler: (args, { state }) => {
      const spec = args.spec;
      // A built micro-app document ("specVersion", a list of screens) or a
      // declarative UI spec ("version", an object of screens).
      const built = spec.specVersion !== undefined;
      if (built) {
        if (spec.specVersion !== '1') {
          throw new ToolError('invalid_args', 'spec.specVersion must be "1"', { got: spec.specVersion });
        }
        if (!Array.isArray(spec.screens) || spec.screens.length === 0) {
          throw new ToolError('invalid_args', 'spec.screens must be a non-empty array of screens');
        }
      } else if (spec.version !== 1) {
        throw new ToolError('invalid_args', 'spec.version must be the number 1', { got: spec.version },
          'Write "version": 1 (a number, not a string).');
      } else if (spec.screens !== undefined && jsonType(spec.screens) !== 'object') {
        throw new ToolError('invalid_args', 'spec.screens must be an object of screens');
      }
      const prev = state.apps[args.app_id];
      const builtName = built && jsonType(spec.meta) === 'object' && typeof spec.meta.name === 'string' ? spec.meta.name : '';
      state.apps[args.app_id] = {
        name: args.name || builtName || (prev && prev.name) || args.app_id,
        version: prev ? prev.version + 1 : 1,
        spec,
        updated_at: nowIso(),
      };
      state.activeApp = args.app_id;
      return {
        deployed: true,
        app_id: args.app_id,
        screens: spec.screens ? Object.keys(spec.screens).length : 0,
        version: state.apps[args.app_id].version,
      };
    },
  },
  {
    name: 'ui.get_active_spec',
    description: 'Read the spec of the active micro-app.',
    input_schema: obj(),
    handler: (args, { state }) => {
      const id = state.activeApp;
      return { app_id: id, spec: id ? state.apps[id].spec : null };
    },
  },
  {
    name: 'ui.set_state',
    description: 'Set state values of a micro-app; {{key}} templates in its texts update at once.',
    input_schema: obj({
      app_id: str('App id; the active app when omitted'),
      state: anyObj('Values to set'),
      merge: bool('Merge into the existing state (default true)'),
    }, ['state']),
    handler: (args, { state }) => {
      const id = args.app_id || state.activeApp || '_global';
      const next = args.merge === false ? {} : Object.assign({}, state.uiState[id]);
      Object.assign(next, args.state);
      state.uiState[id] = next;
      return { app_id: id, state: next };
    },
  },
  {
    name: 'ui.get_state',
    description: 'Read the state values of a micro-app.',
    input_schema: obj({ app_id: str('App id; the active app when omitted') }),
    handler: (args, { state }) => {
      const id = args.app_id || state.activeApp || '_global';
      return { app_id: id, state: state.uiState[id] || {} };
    },
  },
  {
    name: 'ui.navigate',
    description: 'Show a screen of the active micro-app.',
    input_schema: obj({ screen: str('Screen id') }, ['screen']),
    handler: (args, { state }) => {
      state.currentScreen = args.screen;
      return { screen: args.screen, app_id: state.activeApp };
    },
  },
  {
    name: 'ui.screenshot',
    description: 'Capture a screenshot of the phone screen. The image comes back as base64 PNG.',
    input_schema: obj({
      delay_ms: int('Wait before capturing, 0-5000 (default 500)', { minimum: 0, maximum: 5000 }),
      pixel_ratio: num('Scale of the image, 0.5-3.0 (default 1.0)', { minimum: 0.5, maximum: 3.0 }),
    }),
    handler: async (args) => {
      // The real phone waits 500 ms by default; the simulator waits only when asked.
      if (args.delay_ms > 0) await sleep(args.delay_ms);
      const ratio = typeof args.pixel_ratio === 'number' ? args.pixel_ratio : 1.0;
      const { png, width, height } = phoneScreenPng(ratio);
      return imageResult(png, 'image/png', { width, height, pixel_ratio: ratio, captured_at: nowIso() });
    },
  },
  {
    name: 'ui.test_flow',
    description: 'Run a scripted flow of taps and checks against native components of the active app.',
    input_schema: obj({ steps: arr('Steps: {action, target, value}', { type: 'object' }) }, ['steps']),
    handler: (args) => ({ passed: true, steps_run: args.steps.length, failures: [] }),
  },

  // hardware
  {
    name: 'hardware.notifications_send',
    description: 'Show a local notification on the phone.',
    input_schema: obj({ title: str('Notification title'), message: str('Notification text') }, ['title', 'message']),
    handler: (args, { state }) => {
      const n = { id: `notif-${state.notifications.length + 1}`, title: args.title, message: args.message, time: nowIso() };
      state.notifications.push(n);
      return { sent: true, id: n.id };
    },
  },
  {
    name: 'hardware.device.info',
    description: 'Device model, operating system, battery and screen.',
    input_schema: obj(),
    handler: (args, { state }) => ({
      model: state.device.model,
      manufacturer: state.device.manufacturer,
      os: `${state.device.os} ${state.device.os_version}`,
      os_version: state.device.os_version,
      name: state.device.name,
      battery_level: state.device.battery_level,
      screen: { width: 1080, height: 2400, scale: 2.625 },
      locale: state.device.locale,
    }),
  },
  {
    name: 'hardware.location_get',
    description: 'Current location of the phone. Asks for permission when needed.',
    input_schema: obj({ accuracy: str('high or balanced', { enum: ['high', 'balanced'] }) }),
    handler: (args, { state }) => {
      if (state.permissions.location !== 'granted') {
        throw new ToolError('permission_denied', 'location permission denied', { permission: 'location' },
          'Ask the user to allow location access, or open the settings with hardware.open_settings.');
      }
      return { latitude: 52.5200, longitude: 13.4050, accuracy_m: args.accuracy === 'high' ? 5 : 35, time: nowIso() };
    },
  },
  {
    name: 'hardware.clipboard_get',
    description: 'Read the clipboard text.',
    input_schema: obj(),
    handler: (args, { state }) => ({ text: state.clipboard }),
  },
  {
    name: 'hardware.clipboard_set',
    description: 'Write text to the clipboard.',
    input_schema: obj({ text: str('Text to copy') }, ['text']),
    handler: (args, { state }) => {
      state.clipboard = args.text;
      return { copied: true, length: args.text.length };
    },
  },
  {
    name: 'hardware.camera_capture',
    description: 'Take a photo with the camera. The image comes back as base64 PNG.',
    input_schema: obj({ camera: str('back or front', { enum: ['back', 'front'] }) }),
    handler: (args, { state }) => {
      if (state.permissions.camera !== 'granted') {
        throw new ToolError('permission_denied', 'camera permission denied', { permission: 'camera' },
          'Ask the user to allow camera access, or open the settings with hardware.open_settings.');
      }
      const { png, width, height } = cameraPng();
      return imageResult(png, 'image/png', { width, height, camera: args.camera || 'back', source: 'camera' });
    },
  },
  {
    name: 'hardware.gallery_pick',
    description: 'Let the user pick a picture from the gallery. The image comes back as base64 PNG.',
    input_schema: obj({ prompt: str('Text shown to the user') }),
    handler: () => {
      const { png, width, height } = cameraPng();
      return imageResult(png, 'image/png', { width, height, source: 'gallery' });
    },
  },
  {
    name: 'hardware.maps_open',
    description: 'Open the maps app at a place or search.',
    input_schema: obj({ query: str('Place or address'), latitude: num('Latitude'), longitude: num('Longitude') }),
    handler: (args) => ({ opened: true, query: args.query || null }),
  },
  {
    name: 'hardware.share',
    description: 'Open the share sheet with a text or link.',
    input_schema: obj({ text: str('Text to share'), url: str('Link to share') }),
    handler: () => ({ shared: true }),
  },
  {
    name: 'hardware.haptics',
    description: 'Play a haptic pattern.',
    input_schema: obj({ pattern: str('light, medium, heavy, success or error', { enum: ['light', 'medium', 'heavy', 'success', 'error'] }) }),
    handler: (args) => ({ played: args.pattern || 'light' }),
  },
  {
    // Takes no arguments and publishes no schema at all.
    name: 'hardware.permissions_status',
    description: 'Status of the phone permissions (camera, location, notifications, microphone).',
    input_schema: null,
    handler: (args, { state }) => Object.assign({}, state.permissions),
  },
  {
    name: 'hardware.open_settings',
    description: 'Open the system settings page of the app, e.g. to grant a permission.',
    input_schema: obj({ section: str('Settings section, e.g. permissions') }),
    handler: (args) => ({ opened: true, section: args.section || 'app' }),
  },

  // package
  {
    name: 'package.list',
    description: 'List the packages (shareable app bundles) on the phone.',
    input_schema: obj(),
    handler: (args, { state }) => ({ packages: Object.values(state.packages), count: Object.keys(state.packages).length }),
  },
  {
    name: 'package.info',
    description: 'Details of one package.',
    input_schema: obj({ package_id: str('Package id') }, ['package_id']),
    handler: (args, { state }) => {
      const p = state.packages[args.package_id];
      if (!p) throw new ToolError('invalid_args', `unknown package_id "${args.package_id}"`);
      return p;
    },
  },
  {
    name: 'package.install',
    description: 'Install a package from the catalogue.',
    input_schema: obj({ package_id: str('Package id'), version: str('Version, latest when omitted') }, ['package_id']),
    handler: (args, { state }) => {
      if (state.packages[args.package_id]) {
        throw new ToolError('conflict', `package "${args.package_id}" is already installed`);
      }
      state.packages[args.package_id] = { package_id: args.package_id, version: args.version || '1.0.0', installed_at: nowIso() };
      return { installed: true, package: state.packages[args.package_id] };
    },
  },
  {
    name: 'package.uninstall',
    description: 'Remove an installed package.',
    input_schema: obj({ package_id: str('Package id') }, ['package_id']),
    handler: (args, { state }) => {
      if (!state.packages[args.package_id]) throw new ToolError('invalid_args', `unknown package_id "${args.package_id}"`);
      delete state.packages[args.package_id];
      return { uninstalled: true, package_id: args.package_id };
    },
  },
  {
    name: 'package.export',
    description: 'Export a micro-app as a package.',
    input_schema: obj({ app_id: str('App id') }, ['app_id']),
    handler: (args, { state }) => {
      const a = state.apps[args.app_id];
      if (!a) throw new ToolError('invalid_args', `unknown app_id "${args.app_id}"`);
      return { package: { app_id: args.app_id, name: a.name, version: a.version, spec: a.spec } };
    },
  },
  {
    name: 'package.import',
    description: 'Import a package exported by package.export.',
    input_schema: obj({ package: anyObj('The exported package') }, ['package']),
    handler: (args, { state }) => {
      const p = args.package;
      if (typeof p.app_id !== 'string' || !p.spec) throw new ToolError('invalid_args', 'package needs app_id and spec');
      state.apps[p.app_id] = { name: p.name || p.app_id, version: 1, spec: p.spec, updated_at: nowIso() };
      return { imported: true, app_id: p.app_id };
    },
  },

  // storage
  {
    name: 'storage.get',
    description: 'Read a stored value.',
    input_schema: obj({ key: str('Key'), app_id: str('App scope; global when omitted') }, ['key']),
    handler: (args, { state }) => {
      const b = state.storage[appKey(args)] || {};
      return { key: args.key, value: args.key in b ? b[args.key] : null, found: args.key in b };
    },
  },
  {
    name: 'storage.set',
    description: 'Store a JSON value under a key.',
    input_schema: obj({ key: str('Key'), value: { description: 'Any JSON value' }, app_id: str('App scope; global when omitted') }, ['key', 'value']),
    handler: (args, { state }) => {
      bucket(state.storage, appKey(args))[args.key] = args.value;
      return { key: args.key, stored: true };
    },
  },
  {
    name: 'storage.delete',
    description: 'Delete a stored value.',
    input_schema: obj({ key: str('Key'), app_id: str('App scope; global when omitted') }, ['key']),
    handler: (args, { state }) => {
      const b = state.storage[appKey(args)] || {};
      const existed = args.key in b;
      delete b[args.key];
      return { key: args.key, deleted: existed };
    },
  },
  {
    name: 'storage.list',
    description: 'List the stored keys.',
    input_schema: obj({ app_id: str('App scope; global when omitted'), prefix: str('Only keys with this prefix') }),
    handler: (args, { state }) => {
      const keys = Object.keys(state.storage[appKey(args)] || {}).filter((k) => !args.prefix || k.startsWith(args.prefix)).sort();
      return { keys, count: keys.length };
    },
  },
  {
    name: 'storage.clear',
    description: 'Delete every stored value of a scope.',
    input_schema: obj({ app_id: str('App scope; global when omitted') }),
    handler: (args, { state }) => {
      const n = Object.keys(state.storage[appKey(args)] || {}).length;
      delete state.storage[appKey(args)];
      return { cleared: n };
    },
  },
  {
    name: 'storage.db_query',
    description: 'Run a read-only SQL query on the app database.',
    input_schema: obj({ sql: str('SELECT statement'), params: arr('Bound parameters') }, ['sql']),
    handler: (args) => {
      if (!/^\s*(select|with)\b/i.test(args.sql)) {
        throw new ToolError('invalid_args', 'db_query accepts SELECT statements only', null, 'Use storage.db_execute to change data.');
      }
      return { columns: [], rows: [], row_count: 0 };
    },
  },
  {
    name: 'storage.db_execute',
    description: 'Run an SQL statement that changes the app database.',
    input_schema: obj({ sql: str('Statement'), params: arr('Bound parameters') }, ['sql']),
    handler: () => ({ changes: 0, last_insert_id: null }),
  },
  {
    name: 'storage.db_tables',
    description: 'List the tables of the app database.',
    input_schema: obj(),
    handler: () => ({ tables: [] }),
  },
  {
    name: 'storage.file_read',
    description: 'Read a file of the app sandbox.',
    input_schema: obj({ path: str('Path inside the sandbox') }, ['path']),
    handler: (args, { state }) => {
      if (!(args.path in state.files)) throw new ToolError('invalid_args', `no such file "${args.path}"`);
      return { path: args.path, content: state.files[args.path], size: Buffer.byteLength(state.files[args.path]) };
    },
  },
  {
    name: 'storage.file_write',
    description: 'Write a text file into the app sandbox.',
    input_schema: obj({ path: str('Path inside the sandbox'), content: str('File content') }, ['path', 'content']),
    handler: (args, { state }) => {
      if (args.path.split('/').includes('..')) throw new ToolError('permission_denied', 'path leaves the sandbox');
      state.files[args.path] = args.content;
      return { path: args.path, size: Buffer.byteLength(args.content) };
    },
  },
  {
    name: 'storage.file_list',
    description: 'List the files of the app sandbox.',
    input_schema: obj({ dir: str('Folder inside the sandbox') }),
    handler: (args, { state }) => {
      const prefix = args.dir ? args.dir.replace(/\/?$/, '/') : '';
      const files = Object.keys(state.files).filter((p) => p.startsWith(prefix)).sort();
      return { files, count: files.length };
    },
  },

  // model
  {
    name: 'model.small.generate',
    description: 'Generate text with the small on-device language model.',
    input_schema: obj({
      prompt: str('Prompt text'),
      max_tokens: int('Upper bound of generated tokens (default 128)', { minimum: 1, maximum: 2048 }),
    }, ['prompt']),
    handler: (args) => {
      // Without a script the model answers classification prompts with the
      // most common class and echoes anything else.
      const text = /Classify this user request/.test(args.prompt)
        ? 'chat'
        : `Simulated answer to: ${args.prompt.slice(0, 80)}`;
      return { text, model: 'sim-small-1', tokens: Math.min(args.max_tokens || 128, text.split(/\s+/).length) };
    },
  },

  // debug
  {
    name: 'debug.echo',
    description: 'Return the arguments unchanged.',
    input_schema: obj({}, [], { additionalProperties: true }),
    handler: (args) => ({ echo: args }),
  },
  {
    name: 'debug.logs',
    description: 'Recent lines of the phone app log.',
    input_schema: obj({ limit: int('Number of lines (default 50)', { minimum: 1, maximum: 500 }) }),
    handler: (args, { state }) => ({ lines: state.log.slice(-(args.limit || 50)) }),
  },

  // control
  {
    name: 'control.ping',
    description: 'Check that the phone answers.',
    input_schema: obj(),
    handler: () => ({ pong: true, time: nowIso() }),
  },
  {
    name: 'control.server_info',
    description: 'Tool server name, version, tool count and namespaces.',
    input_schema: obj(),
    handler: (args, { sim }) => sim.serverInfo(),
  },
  {
    name: 'control.chat_reply',
    description: 'Send a reply into the phone chat, optionally for a task.',
    input_schema: obj({ text: str('Reply text (Markdown)'), task_id: str('Task the reply answers') }, ['text']),
    handler: (args, { state }) => {
      const msg = { id: `chat-${state.chat.length + 1}`, task_id: args.task_id || null, text: args.text, time: nowIso() };
      state.chat.push(msg);
      const task = args.task_id ? findTask(state, args.task_id) : null;
      if (task) touch(task, { result_text: args.text, status: 'completed' });
      return { delivered: true, message_id: msg.id, task_found: Boolean(task) };
    },
  },
  {
    name: 'control.task_ack',
    description: 'Acknowledge that the Mac took a task.',
    input_schema: obj({ task_id: str('Task id') }, ['task_id']),
    handler: (args, { state }) => {
      const task = findTask(state, args.task_id);
      if (task) {
        const fields = { acknowledged: true };
        if (task.status === 'pending') fields.status = 'in_progress';
        touch(task, fields);
      }
      return { acknowledged: true, task_id: args.task_id, task_found: Boolean(task) };
    },
  },
  {
    name: 'control.task_progress',
    description: 'Report a progress step of a task with its stage.',
    input_schema: obj({
      task_id: str('Task id'),
      step: { type: ['integer', 'string'], description: 'Step number or label' },
      stage: str('planning, building, deploying, testing, debugging or complete'),
      message: str('What is happening'),
    }, ['task_id']),
    handler: (args, { state }) => {
      const task = findTask(state, args.task_id);
      if (task) {
        touch(task, {
          status: 'in_progress',
          stage: args.stage || task.stage,
          progress_step: args.message || (args.step !== undefined ? String(args.step) : task.progress_step),
        });
      }
      return { recorded: true, task_id: args.task_id, task_found: Boolean(task) };
    },
  },
  {
    name: 'control.task_update',
    description: 'Change the status of a task (e.g. in_progress, completed, failed, cancelled).',
    input_schema: obj({
      task_id: str('Task id'),
      status: str('New status', { enum: TASK_STATUSES }),
      error: str('Error message for failed tasks'),
      result: str('Result text'),
    }, ['task_id', 'status']),
    handler: (args, { state }) => {
      const task = requireTask(state, args.task_id);
      const fields = { status: args.status };
      if (args.error !== undefined) fields.error_message = args.error;
      if (args.result !== undefined) fields.result_text = args.result;
      touch(task, fields);
      return { updated: true, task: Object.assign({}, task) };
    },
  },
  {
    name: 'control.task_list',
    description: 'List the agent tasks of the phone.',
    input_schema: obj({
      status: str('all, active, finished, or one status (default all)'),
      limit: int('Maximum number of tasks', { minimum: 1 }),
    }),
    handler: (args, { state }) => {
      const terminal = new Set(['completed', 'failed', 'timeout', 'cancelled', 'deleted']);
      const want = args.status || 'all';
      let tasks = state.tasks.filter((t) => {
        if (want === 'all') return t.status !== 'deleted';
        if (want === 'active') return !terminal.has(t.status);
        if (want === 'finished') return terminal.has(t.status) && t.status !== 'deleted';
        return t.status === want;
      });
      if (args.limit) tasks = tasks.slice(0, args.limit);
      return { tasks: tasks.map((t) => Object.assign({}, t)), count: tasks.length };
    },
  },
  {
    name: 'control.task_get',
    description: 'Read one task with its result.',
    input_schema: obj({ task_id: str('Task id') }, ['task_id']),
    handler: (args, { state }) => Object.assign({}, requireTask(state, args.task_id)),
  },
  {
    name: 'control.task_retry',
    description: 'Queue a finished or failed task again.',
    input_schema: obj({ task_id: str('Task id') }, ['task_id']),
    handler: (args, { state }) => {
      const task = requireTask(state, args.task_id);
      touch(task, { status: 'pending', error_message: '', progress_step: '' });
      return { retried: true, task_id: task.id };
    },
  },
  {
    name: 'control.task_delete',
    description: 'Delete a task from the history.',
    input_schema: obj({ task_id: str('Task id') }, ['task_id']),
    handler: (args, { state }) => {
      requireTask(state, args.task_id);
      state.tasks = state.tasks.filter((t) => t.id !== args.task_id);
      return { deleted: true, task_id: args.task_id };
    },
  },
  {
    name: 'control.register_capabilities',
    description: 'Register the capabilities of a system on the Mac (e.g. an external MCP server).',
    input_schema: obj({
      system_name: str('Name of the system'),
      capabilities: arr('Tool names it offers', { type: 'string' }),
      metadata: anyObj('Free-form details'),
    }, ['system_name', 'capabilities']),
    handler: (args, { state }) => {
      state.capabilities[args.system_name] = {
        capabilities: args.capabilities,
        metadata: args.metadata || {},
        registered_at: nowIso(),
      };
      return { registered: true, system_name: args.system_name, count: args.capabilities.length };
    },
  },
  {
    name: 'control.context_set',
    description: 'Remember a value in the context memory that persists between connections.',
    input_schema: obj({ key: str('Key'), value: str('Value') }, ['key', 'value']),
    handler: (args, { state }) => {
      state.memory[args.key] = args.value;
      return { key: args.key, stored: true };
    },
  },
  {
    name: 'control.context_get',
    description: 'Read the context memory, one key or all.',
    input_schema: obj({ key: str('Key; all entries when omitted') }),
    handler: (args, { state }) => (args.key
      ? { key: args.key, value: args.key in state.memory ? state.memory[args.key] : null }
      : { entries: Object.assign({}, state.memory) }),
  },
  {
    name: 'control.context_remove',
    description: 'Forget a value of the context memory.',
    input_schema: obj({ key: str('Key') }, ['key']),
    handler: (args, { state }) => {
      const existed = args.key in state.memory;
      delete state.memory[args.key];
      return { key: args.key, removed: existed };
    },
  },
  {
    name: 'control.todo_list',
    description: 'List the todos and notes of the phone.',
    input_schema: obj({ include_done: bool('Include finished todos (default true)') }),
    handler: (args, { state }) => {
      const todos = state.todos.filter((t) => args.include_done !== false || !(t.done || t.completed));
      return { todos: todos.map((t) => Object.assign({}, t)), count: todos.length };
    },
  },
  {
    name: 'control.todo_add',
    description: 'Add a todo or a note.',
    input_schema: obj({
      title: str('Title'),
      body: str('Details'),
      due_date: str('Due time, ISO 8601'),
      repeat: str('none, daily or weekly', { enum: ['none', 'daily', 'weekly'] }),
      type: str('task or note', { enum: ['task', 'note'] }),
      color: str('Colour name'),
    }, ['title']),
    handler: (args, { state }) => {
      const now = nowIso();
      const todo = {
        id: crypto.randomUUID(),
        title: args.title,
        body: args.body || '',
        done: false,
        color: args.color || '',
        type: args.type || 'task',
        repeat: args.repeat || 'none',
        dueDate: args.due_date || null,
        createdAt: now,
        updatedAt: now,
      };
      state.todos.push(todo);
      return { added: true, todo };
    },
  },
  {
    name: 'control.todo_update',
    description: 'Change a todo: mark it done, retitle it, move its due time.',
    input_schema: obj({
      id: str('Todo id'),
      done: bool('Finished'),
      title: str('Title'),
      body: str('Details'),
      due_date: str('Due time, ISO 8601'),
    }, ['id']),
    handler: (args, { state }) => {
      const todo = state.todos.find((t) => String(t.id) === args.id);
      if (!todo) throw new ToolError('invalid_args', `unknown todo id "${args.id}"`);
      for (const k of ['done', 'title', 'body']) if (args[k] !== undefined) todo[k] = args[k];
      if (args.due_date !== undefined) todo.dueDate = args.due_date;
      todo.updatedAt = nowIso();
      return { updated: true, todo: Object.assign({}, todo) };
    },
  },
  {
    name: 'control.web_search',
    description: 'Search the web from the phone.',
    input_schema: obj({ query: str('Search terms'), max_results: int('Number of results (default 3)', { minimum: 1, maximum: 10 }) }, ['query']),
    handler: (args) => {
      // Canned results: the simulator never goes to the network.
      const n = args.max_results || 3;
      const results = [];
      for (let i = 1; i <= n; i++) {
        results.push({
          title: `Result ${i} for ${args.query}`,
          url: `https://search.invalid/${i}?q=${encodeURIComponent(args.query)}`,
          snippet: `Simulated snippet ${i} about ${args.query}.`,
        });
      }
      return { query: args.query, results };
    },
  },
  {
    name: 'control.http_request',
    description: 'Make an HTTP request with the phone\'s native client (no CORS limits).',
    input_schema: obj({
      url: str('http or https URL'),
      method: str('HTTP method (default GET)'),
      headers: anyObj('Request headers'),
      body: str('Request body'),
    }, ['url']),
    handler: (args) => {
      if (!/^https?:\/\//i.test(args.url)) throw new ToolError('invalid_args', 'url must start with http:// or https://');
      // The simulator never goes to the network; it answers every request itself.
      return { status: 200, headers: { 'content-type': 'text/plain' }, body: '', simulated: true };
    },
  },
];

// Other spellings of tool names that the phone accepts.
const ALIASES = {
  ui_capture_screenshot: 'ui.screenshot',
  'ui.capture_screenshot': 'ui.screenshot',
};

const HANDLERS = Object.fromEntries(TOOLS.map((t) => [t.name, t.handler]));

// The listing of the built-in tools, as a fresh copy.
function builtinToolDefs() {
  return TOOLS.map((t) => ({
    name: t.name,
    description: t.description,
    input_schema: t.input_schema === null ? null : JSON.parse(JSON.stringify(t.input_schema)),
  }));
}

module.exports = { ToolError, NAMESPACES, TOOLS, ALIASES, HANDLERS, builtinToolDefs, checkArgs, jsonType };
