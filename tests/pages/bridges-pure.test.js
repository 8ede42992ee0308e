'use strict';
// The pure parts of the Bridges, Tables and Templates pages, as tables.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, plain } = require('./support/page.js');

let page;
test.before(async () => { page = await openPage({ shell: null }); });
test.after(() => page.close());

const auth = (id, extra = {}) => ({ template_id: id, category: 'auth', ...extra });

test('systems offered and the authentication template found', () => {
  const { BridgeManager } = page.window;
  const templates = [
    auth('sql.mssql.read'),
    auth('MSSQL/READ'),
    auth('sql.mssql.auth'),
    auth('NETSUITE/AUTH'),
    auth('plainid'),
    auth('x.pg.auth', { match: { system: 'postgres' } }),
    { template_id: 'sql.oracle.read', category: 'query' },
    auth('broken.sap.auth', { match: '{not json' })
  ];
  assert.deepEqual(plain(BridgeManager.getAvailableSystems(templates)), ['MSSQL', 'NETSUITE', 'PG', 'POSTGRES', 'SAP']);

  const cases = [
    // system, template id found
    ['POSTGRES', 'x.pg.auth'], // match.system, ignoring case
    ['postgres', 'x.pg.auth'],
    ['NETSUITE', 'NETSUITE/AUTH'], // slashed id
    ['MSSQL', 'MSSQL/READ'], // slashed before the dotted fallback
    ['SAP', 'broken.sap.auth'], // dotted id without a usable match
    ['PG', 'x.pg.auth'],
    ['ORACLE', null], // not an auth template
    ['PLAINID', null]
  ];
  for (const [system, id] of cases) {
    const found = BridgeManager.findAuthTemplate(templates, system);
    assert.equal(found ? found.template_id : null, id, system);
  }
  assert.equal(BridgeManager.findAuthTemplate([auth('sql.mssql.auth')], 'MSSQL').template_id, 'sql.mssql.auth');
  assert.deepEqual(plain(BridgeManager.getAvailableSystems([auth('plainid'), auth('a.'), auth('/x')])), []);
  assert.deepEqual(plain(BridgeManager.getAvailableSystems(null)), []);
});

test('fields of a template for the chosen options', () => {
  const { BridgeManager } = page.window;
  const fields = (secrets, extra = {}, selected = {}) =>
    plain(BridgeManager.generateSecretsMapFromTemplate({ requires: { secrets }, ...extra }, selected));
  const one = (key, extra = {}) => fields([{ key, ...extra }]);

  assert.deepEqual(one('netsuite.account_id'),
    { account_id: { label: 'Account Id', placeholder: 'Enter Account Id', type: 'text', required: true, help: null } });
  const types = [
    ['db_port', 'number'], ['port', 'number'], ['report_path', 'text'], ['export_dir', 'text'], ['passport_no', 'text'],
    ['service_account_json', 'textarea'], ['credentials', 'textarea'], ['api_key', 'password'], ['password', 'password'],
    ['access_token', 'password'], ['client_secret', 'password'], ['host', 'text']
  ];
  for (const [field, type] of types) assert.equal(one('sys.' + field)[field].type, type, field);
  assert.deepEqual(one('sys.__x'), {});
  const optional = one('sys.port', { optional: true, default: 1433, help: 'TCP <port>' }).port;
  assert.deepEqual(optional, { label: 'Port', placeholder: 'Enter Port', type: 'number', required: false, default: 1433, help: 'TCP <port>' });

  const secrets = [{ key: 'mssql.host' }, { key: 'mssql.password' }, { key: 'mssql.tenant_id' }, { key: 'mssql.port', optional: true }];
  const options = [{
    id: 'auth_method', label: 'Method',
    choices: [
      { id: 'sql', label: 'SQL login', secrets: ['mssql.host', 'mssql.password', 'mssql.port'] },
      { id: 'aad', label: 'Azure AD', secrets: ['mssql.host', 'mssql.tenant_id'] }
    ]
  }];
  const names = (extra, selected) => Object.keys(fields(secrets, extra, selected));
  const perChoice = [
    [{ options }, {}, ['host', 'password', 'port']],
    [{ options }, { auth_method: 'aad' }, ['host', 'tenant_id']],
    [{ options }, { auth_method: 'nope' }, ['host', 'password', 'port']],
    [{ options: JSON.stringify(options) }, {}, ['host', 'password', 'tenant_id', 'port']], // text that did not parse: none
    [{ options: 'not json' }, {}, ['host', 'password', 'tenant_id', 'port']],
    [{ options: [] }, {}, ['host', 'password', 'tenant_id', 'port']]
  ];
  for (const [extra, selected, expected] of perChoice) assert.deepEqual(names(extra, selected), expected, JSON.stringify([extra, selected]));

  for (const requires of [undefined, null, 'text', { secrets: 'text' }, { secrets: null }, {}]) {
    assert.deepEqual(plain(BridgeManager.generateSecretsMapFromTemplate({ requires }, {})), {}, JSON.stringify(requires));
  }
  assert.deepEqual(plain(BridgeManager.generateSecretsMapFromTemplate(null, {})), {});

  // Text templates are parsed; text that does not parse stays text.
  const parsed = BridgeManager.parseTemplates([{ template_id: 't', match: '{"system":"a"}', options: '[', requires: {} }], ['match', 'requires', 'options']);
  assert.deepEqual(plain(parsed), [{ template_id: 't', match: { system: 'a' }, options: '[', requires: {} }]);
});

test('secret names to write', () => {
  const { BridgeManager } = page.window;
  const write = (spec) => plain(BridgeManager.secretNamesToWrite(spec));
  const fields = [['host', 'db.local'], ['password', 'pw'], ['port', '']];
  const option = { id: 'auth_method', value: 'sql', touched: false };
  assert.deepEqual(write({ system: 'MSSQL', bridgeName: 'prod', fields, options: [option], editing: false }),
    [['mssql.prod.host', 'db.local'], ['mssql.prod.password', 'pw'], ['mssql.prod.__opt_auth_method', 'sql']]);
  // An edit with the option untouched leaves the stored choice alone.
  assert.deepEqual(write({ system: 'MSSQL', bridgeName: 'prod', fields, options: [option], editing: true }),
    [['mssql.prod.host', 'db.local'], ['mssql.prod.password', 'pw']]);
  assert.deepEqual(write({ system: 'MSSQL', bridgeName: 'prod', fields: [], options: [{ ...option, value: 'aad', touched: true }], editing: true }),
    [['mssql.prod.__opt_auth_method', 'aad']]);
  assert.deepEqual(write({ system: 'MSSQL', bridgeName: 'default', fields: [['host', 'h']], options: [{ id: 'm', value: '', touched: true }] }),
    [['mssql.default.host', 'h']]);
});

test('secret names to delete', () => {
  const { BridgeManager } = page.window;
  const listed = ['mssql.prod.host', 'MSSQL.Prod.password', 'mssql.prod.__opt_auth_method', 'mssql.prod2.host',
    'mssql.host', 'mssql.default.user', 'mssql.x.y.z', 'pg.prod.host', 'mssqlx.prod.host'];
  const cases = [
    ['prod', listed, ['host'], ['mssql.prod.host', 'MSSQL.Prod.password', 'mssql.prod.__opt_auth_method']],
    ['prod2', listed, ['host'], ['mssql.prod2.host']],
    ['default', listed, ['host', 'user'], ['mssql.host', 'mssql.default.user']],
    // Nothing listed: the names of the configured fields.
    ['prod', ['pg.prod.host'], ['host', 'password'], ['mssql.prod.host', 'mssql.prod.password']],
    ['default', [], ['host'], ['mssql.host']],
    ['prod', [], 'not a list', []]
  ];
  for (const [bridge, names, fields, expected] of cases) {
    assert.deepEqual(plain(BridgeManager.secretNamesToDelete('MSSQL', bridge, names, fields)), expected, bridge + ' ' + JSON.stringify(names));
  }
  assert.equal(BridgeManager.isSystemConfigured('MSSQL', ['pg.a', 'MSSQL.prod.host']), true);
  assert.equal(BridgeManager.isSystemConfigured('MSSQL', ['mssqlx.a']), false);
});

test('template groups', () => {
  const { TemplatesManager } = page.window;
  const groups = (ids) => plain(TemplatesManager.groupTemplates(ids.map((id) => ({ template_id: id }))))
    .map((g) => [g.name, g.templates.map((t) => t.template_id)]);
  assert.deepEqual(groups(['sql.mssql.read', 'MSSQL/READ', 'zz', 'sql.mssql.auth', 'api.netsuite.auth', 'x.Zeta.y', 'x.alpha.y']), [
    ['ALPHA', ['x.alpha.y']], ['MSSQL', ['sql.mssql.read', 'sql.mssql.auth']], ['NETSUITE', ['api.netsuite.auth']],
    ['ZETA', ['x.Zeta.y']], ['Other', ['MSSQL/READ', 'zz']]
  ]);
  assert.deepEqual(groups(['a.zzz', 'b/c', 'a.AAA']).map((g) => g[0]), ['AAA', 'ZZZ', 'Other']);
  assert.deepEqual(groups([]), []);
  for (const [n, text] of [[1, '1 template'], [2, '2 templates'], [0, '0 templates']]) assert.equal(TemplatesManager.countText(n), text);
});

test('tables: eligible bridges', () => {
  const { CollectionsManager } = page.window;
  const templates = [
    { template_id: 'a.netsuite.discover', manual_collections: true, match: { system: 'NetSuite', job: 'discover' } },
    { template_id: 'a.mssql.discover', manual_collections: false, match: { system: 'MSSQL', job: 'discover' } },
    { template_id: 'a.pg.read', manual_collections: true, match: { system: 'PG', job: 'read' } },
    { template_id: 'a.sap.discover', manual_collections: true, match: '{broken' }
  ];
  const bridges = [
    { name: 'prod', system: 'NETSUITE' }, { name: 'm', system: 'MSSQL' }, { name: 'p', system: 'PG' }, { name: 's', system: 'SAP' }
  ];
  assert.deepEqual(plain(CollectionsManager.eligibleBridges(templates, bridges)).map((b) => b.name), ['prod']);
});
