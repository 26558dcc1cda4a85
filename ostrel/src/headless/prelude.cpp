/*
 * Holds the JavaScript that stands between a plugin's code and the host's natives. Methods of the
 * context that makeContext builds pass the plugin id and JSON text to a native, and envelope turns
 * the reply into its data or a thrown Error. Ledger calls and commands.execute reach natives.bus
 * in a later job, while data, settings, host, plugins and parser calls run their native at once
 * and wrap the answer in a promise. commands.register files a handler under the id the host
 * returned, and dispatch finds it by that id when the command runs.
 */
#include "headless/prelude.h"

namespace ostrel::headless {

namespace {

// Evaluated in each plugin's own context before the plugin's code runs. It takes what it uses
// from the built-ins and the natives then (the natives are gone from the global object once the
// plugin has loaded) and defines its globals read-only. The handler table and the dispatcher are
// no globals at all: the script's value hands the engine the functions it calls, so the plugin's
// code can neither read nor replace what the engine runs for a command.
constexpr std::string_view kPrelude = R"JS((function (global) {
  'use strict';
  const natives = {
    bus: global.__cv_bus,
    register: global.__cv_register,
    dataLoad: global.__cv_data_load,
    dataSave: global.__cv_data_save,
    settingsLoad: global.__cv_settings_load,
    settingsSave: global.__cv_settings_save,
    hostInfo: global.__cv_host_info,
    hostLog: global.__cv_host_log,
    pluginsList: global.__cv_plugins_list,
    parserStatus: global.__cv_parser_status,
  };
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const assign = Object.assign;
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const ErrorCtor = Error;
  const toNumber = Number;

  function define(name, value) {
    defineProperty(global, name, { value, writable: false, enumerable: false, configurable: false });
  }

  const handlers = create(null);

  function envelope(raw) {
    const reply = parse(raw);
    if (reply === null || typeof reply !== 'object' || reply.ok === false || reply.ok === undefined) {
      const error = reply !== null && typeof reply === 'object' ? reply.error : undefined;
      const message = error && typeof error.message === 'string' && error.message !== ''
        ? error.message : 'headless plugin failed';
      const thrown = new ErrorCtor(message);
      thrown.code = error ? error.code : undefined;
      throw thrown;
    }
    return reply.data;
  }

  // Runs fn in a later job; the promise settles with its outcome. Awaiting a promise result
  // (rather than returning it) settles without looking up a "then" that plugin code may have
  // replaced on Promise.prototype.
  async function later(fn) {
    await undefined;
    return await fn();
  }
  async function resolved(value) {
    return value;
  }

  function makeContext(pluginId) {
    const call = (id, input) =>
      later(() => envelope(natives.bus(pluginId, id, stringify(input === undefined ? {} : input))));
    const direct = (answer) => resolved(envelope(answer));
    const ledger = {
      accounts: () => call('core.accounts', {}),
      balance: (account, asOf, currency) => call('core.balance', { account, asOf, currency }),
      entries: (account, since) => call('core.entries', { account, since }),
      previewCalibration: (account, day, real) =>
        call('core.preview_calibration', { account, day, real }),
      addEntry: (input) => call('core.add_entry', input),
      createAccount: (input) => call('core.create_account', input),
      updateAccount: (account, patch) => call('core.update_account', assign({ account }, patch)),
      renameAccount: (from, to) => call('core.rename_account', { account: from, newAccount: to }),
      calibrate: (input) => call('core.calibrate', input),
      removePad: (account, day, currency) => call('core.remove_pad', { account, day, currency }),
      readFile: async (path) => (await call('core.file_read', { path })).text,
      writeFile: (path, text) => call('core.file_write', { path, text }),
      processFile: async (path, transform) => {
        const read = await call('core.file_read', { path });
        return await call('core.file_write',
          { path, text: transform(read.text), expectedFingerprint: read.fingerprint });
      },
      deleteFile: (path) => call('core.file_delete', { path }),
      renameFile: (from, to) => call('core.file_rename', { from, to }),
      onChanged: () => function () {},
      diagnostics: () => call('core.diagnostics', {}),
    };
    return {
      apiVersion: 1,
      ledger,
      data: {
        load: () => direct(natives.dataLoad(pluginId)),
        save: (value) => direct(natives.dataSave(pluginId, stringify(value))),
      },
      settings: {
        get: () => direct(natives.settingsLoad(pluginId)),
        set: (value) => direct(natives.settingsSave(pluginId, stringify(value))),
      },
      host: {
        info: () => direct(natives.hostInfo(pluginId)),
        log: (level, message, details) => direct(natives.hostLog(pluginId, level, message,
          details === undefined ? 'null' : stringify(details))),
      },
      commands: {
        register: (descriptor, handler) => {
          const data = envelope(natives.register(pluginId, stringify(descriptor)));
          if (data !== null && typeof data === 'object' && data.registered === true) {
            handlers[data.id] = handler;
          }
        },
        execute: (id, input) => call(id, input),
        list: async () => {
          const data = await call('core.capabilities', {});
          return data !== null && typeof data === 'object' && data.commands !== undefined
            ? data.commands : [];
        },
      },
      plugins: { list: () => direct(natives.pluginsList(pluginId)) },
      parser: { status: () => direct(natives.parserStatus(pluginId)) },
    };
  }

  function runActivate(activate, context) {
    return later(() => activate(context));
  }

  function dispatch(id, inputText, jobText) {
    const handler = handlers[id];
    if (typeof handler !== 'function') {
      return later(() => { throw new ErrorCtor('command_not_found: ' + id); });
    }
    const context = ({
      principal: 'ui',
      jobId: jobText === '' ? undefined : toNumber(jobText),
      progress: function () {},
    });
    return later(async () => {
      const value = await handler(parse(inputText), context);
      return stringify(value === undefined ? null : value);
    });
  }

  define('__cv_envelope', envelope);
  define('__cv_make_context', makeContext);
  define('__cv_run_activate', runActivate);
  return { dispatch, makeContext, runActivate };
})(globalThis);
)JS";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run. The caller must keep
// the script's value, since dispatch is reachable only through it. The handler table has no
// prototype, so an id such as "toString" finds no inherited function and dispatch rejects with
// command_not_found. An empty job text gives an undefined jobId and "7" gives the number 7. A
// handler that returns undefined yields the text "null", so the host still gets JSON. processFile
// sends the fingerprint from its read along with the write, which ties the new text to the content
// it was made from.
std::string_view prelude_script() { return kPrelude; }

}  // namespace ostrel::headless
