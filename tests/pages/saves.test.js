'use strict';
// A save ends in the sign-in it was made in. The header's refresh replaces
// the area's manager while the form stays on screen: a save answered after
// it ends as it would without it. Sign-out ends it unseen: nothing of it is
// drawn into the next sign-in. Each case makes a save whose answer the
// server holds, then the refresh (or the sign-out and the next sign-in)
// comes, then the answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const { until } = require('./support/page.js');
const { signedInPage, signIn, deferred } = require('./support/world.js');
const { TEMPLATES, bridgeStatus } = require('../support/bridges-world.js');

const settle = () => new Promise((r) => setTimeout(r, 80));
const submit = (page, el) => el.dispatchEvent(new page.window.Event('submit', { bubbles: true, cancelable: true }));
const change = (page, el, value) => {
  el.value = value;
  el.dispatchEvent(new page.window.Event('change', { bubbles: true }));
};
const shown = (page, id) => !!page.$(id) && !page.$(id).classList.contains('hidden');
const text = (page, id) => page.$(id).textContent;
const all = (page, sel) => [...page.document.querySelectorAll(sel)].map((e) => e.textContent);

// A route whose answer waits for release(); `reached` once it was asked,
// `answered` once the answer is made.
function held() {
  const reached = deferred();
  const gate = deferred();
  const answered = deferred();
  return {
    reached: reached.promise,
    answered: answered.promise,
    release: () => gate.resolve(),
    route: (answer) => async (req, body, url) => {
      reached.resolve();
      await gate.promise;
      try {
        return answer(req, body, url);
      } finally {
        answered.resolve();
      }
    }
  };
}

function bridgeRoutes(h, s, names, fail) {
  s.names = new Set(names);
  const routes = {
    'GET /api/templates': () => ({ body: { templates: TEMPLATES } }),
    'GET /api/secrets/list': () => ({ body: { secrets: [...s.names] } }),
    'GET /api/bridges/status': () => ({ body: { bridges: bridgeStatus(s.names) } }),
    'POST /api/secrets/add': h.route((req, body) => {
      if (fail) return { status: 500, body: { detail: fail } };
      s.names.add(JSON.parse(body).secret_name);
      return { body: { ok: true } };
    })
  };
  for (const name of names) {
    routes['DELETE /api/secrets/' + name] = h.route(() => {
      s.names.delete(name);
      return { body: { ok: true } };
    });
  }
  return routes;
}

async function openNetSuite(page, name) {
  await until(() => page.document.querySelectorAll('.integration-card').length === 3, 3000, 'integrations');
  page.document.querySelectorAll('.integration-card')[1].click();
  page.$('bridge-name-input').value = name;
}

const app = (id, name) => ({ id, name, auth_type: 'api_key', enabled: true, created_at: '2026-01-02T10:00:00Z', permissions: {} });

function applicationRoutes(s, apps) {
  s.apps = apps;
  return {
    'GET /api/admin/applications': () => ({ body: { applications: s.apps } }),
    'GET /api/bridges/status': () => ({ body: { bridges: [] } }),
    'GET /api/pipelines': () => ({ body: { pipelines: [] } }),
    'GET /api/reports': () => ({ body: { reports: [] } })
  };
}

async function openRegister(page, name) {
  page.click('register-app-btn');
  await until(() => page.$('app-name'), 3000, 'the register form');
  page.$('app-name').value = name;
}

async function openEdit(page, name) {
  await until(() => page.document.querySelector('.app-edit-btn'), 3000, 'the list');
  page.document.querySelector('.app-edit-btn').click();
  await until(() => page.$('app-name'), 3000, 'the edit form');
  page.$('app-name').value = name;
}

function userRoutes(h, s) {
  s.users = [{ assignment_id: 'a-1', email: 'bob@acme.test', role: 'Reader', principal_type: 'User' }];
  return {
    'GET /api/admin/users': () => ({ body: { users: s.users } }),
    'POST /api/admin/users/invite': h.route((req, body) => {
      const { email, role } = JSON.parse(body);
      s.users = s.users.concat({ assignment_id: 'n-1', email, role, principal_type: 'User' });
      return { body: {} };
    }),
    'PATCH /api/admin/users/a-1/role': h.route((req, body) => {
      s.users = [{ ...s.users[0], role: JSON.parse(body).role }];
      return { status: 204, body: '' };
    })
  };
}

function openInvite(page, email) {
  page.click('invite-user-btn');
  page.$('invite-email').value = email;
}

const SYNC = { sync_id: 's1', sync_name: 'Orders', bridge_name: 'b', containers: ['db'], collection: 't', key_columns: [], column_mappings: [] };

async function openSyncEdit(page) {
  await until(() => page.document.querySelector('.edit-sync-btn'), 3000, 'the syncs');
  page.document.querySelector('.edit-sync-btn').click();
  await until(() => page.$('sync-collection-select') && page.$('sync-collection-select').value === '__custom__', 3000, 'the edit form');
}

async function openReportCreate(page, name) {
  page.click('create-report-btn');
  await until(() => page.document.querySelector('.report-create-form'), 3000, 'the create form');
  const form = page.document.querySelector('.report-create-form');
  const values = { report_id: 'new_one', report_name: name, system: 'MSSQL', bridge_name: 'b1', containers: '["db"]', collection: 'orders', fields: 'id' };
  for (const [key, value] of Object.entries(values)) form.elements.namedItem(key).value = value;
  return form;
}

function openPipelineCreate(page, name) {
  page.click('create-pipeline-btn');
  page.$('pipeline-id-input').value = 'new-one';
  page.$('pipeline-name-input').value = name;
  page.$('pipeline-yaml-input').value = 'steps: []';
}

function openToolCreate(page, name) {
  page.click('create-tool-btn');
  page.$('tool-name').value = name;
  page.$('tool-display-name').value = 'Slack';
  page.$('tool-base-url').value = 'https://slack.test';
  const entry = page.document.querySelector('.endpoint-entry');
  entry.querySelector('.ep-name').value = 'post';
  entry.querySelector('.ep-path').value = '/chat';
}

function openFileCreate(page, name) {
  page.click('create-file-ref-btn');
  page.$('file-ref-name').value = name;
  page.$('file-ref-display-name').value = 'Notes';
}

const TEMPLATE = 'a.mssql.read';

function templateRoutes(h, s, fail) {
  s.version = 1;
  return {
    'GET /api/templates': () => ({ body: { templates: [{ template_id: TEMPLATE, version: s.version, category: 'read' }] } }),
    ['GET /api/templates/' + TEMPLATE]: () => ({ body: { template_json: { id: TEMPLATE, v: s.version } } }),
    ['PUT /api/templates/' + TEMPLATE]: h.route((req, body) => {
      if (fail) return { status: 500, body: { detail: fail } };
      s.version = JSON.parse(body).template_json.v;
      return { body: {} };
    })
  };
}

async function openTemplate(page, json) {
  await until(() => page.document.querySelector('#templates-list .template-edit-btn'), 3000, 'the templates');
  page.document.querySelector('#templates-list .template-edit-btn').click();
  await until(() => page.$('edit-template-modal'), 3000, 'the editor');
  page.document.querySelector('.template-json-editor').value = json;
}

async function saveTemplate(page) {
  await openTemplate(page, JSON.stringify({ id: TEMPLATE, v: 2 }));
  page.document.querySelector('.edit-template-save').click();
}

const editorText = (page) => page.$('edit-template-modal') && page.document.querySelector('.template-json-editor').value;

// Each case: the view and its manager (or, for an area whose one manager
// lasts the page, `list`: the path its list loads from), the routes (`h`
// holds the save's answer, `s` is the server's state), start() makes the
// save, next() opens the same form again in the next sign-in, ended()
// checks the end after the refresh, unseen() what the next sign-in shows
// once the answer came.
const SAVES = [
  {
    what: 'Bridges: a saved bridge closes its dialog, alerts and redraws the bridges',
    view: 'secrets', prop: 'bridgeManager',
    routes: (h, s) => bridgeRoutes(h, s, []),
    async start(page) {
      await openNetSuite(page, 'prod');
      page.document.querySelector('#bridge-secret-fields input').value = 'acct-1';
      submit(page, page.$('bridge-form'));
    },
    next: (page) => openNetSuite(page, 'next'),
    async ended(page) {
      await until(() => page.alerts.length === 1, 3000, 'the alert');
      assert.deepEqual(page.alerts, ['NetSuite bridge "prod" configured successfully!']);
      assert.equal(shown(page, 'bridge-modal'), false);
      await until(() => all(page, '#bridges-list .bridge-card-system').includes('NetSuite \u2022 prod'), 3000, 'the new bridge');
      assert.ok(all(page, '#integrations-list .integration-configured').length === 1);
    },
    unseen(page) {
      assert.equal(shown(page, 'bridge-modal'), true);
      assert.equal(page.$('bridge-name-input').value, 'next');
      assert.deepEqual(all(page, '#bridges-list .bridge-card-system'), []);
    }
  },
  {
    what: 'Bridges: a refused bridge save alerts and keeps its dialog',
    view: 'secrets', prop: 'bridgeManager',
    routes: (h, s) => bridgeRoutes(h, s, [], 'vault <b>down</b>'),
    async start(page) {
      await openNetSuite(page, 'prod');
      page.document.querySelector('#bridge-secret-fields input').value = 'acct-1';
      submit(page, page.$('bridge-form'));
    },
    next: (page) => openNetSuite(page, 'next'),
    async ended(page) {
      await until(() => page.alerts.length === 1, 3000, 'the alert');
      assert.deepEqual(page.alerts, ['Failed to save bridge: vault <b>down</b>']);
      assert.equal(shown(page, 'bridge-modal'), true);
      assert.equal(page.$('bridge-name-input').value, 'prod');
    },
    unseen(page) {
      assert.equal(shown(page, 'bridge-modal'), true);
      assert.equal(page.$('bridge-name-input').value, 'next');
    }
  },
  {
    what: 'Bridges: a deleted bridge leaves the list',
    view: 'secrets', prop: 'bridgeManager',
    routes: (h, s) => bridgeRoutes(h, s, ['netsuite.prod.account_id']),
    async start(page) {
      await until(() => page.document.querySelector('.bridge-delete-btn'), 3000, 'the bridge');
      page.document.querySelector('.bridge-delete-btn').click();
      page.click('delete-confirm-ok');
    },
    async ended(page) {
      await until(() => text(page, 'bridges-list').startsWith('No bridges configured'), 3000, 'the list without it');
      assert.deepEqual(page.alerts, []);
    },
    unseen(page) {
      assert.deepEqual(all(page, '#bridges-list .bridge-card-system'), ['NetSuite \u2022 prod']);
    }
  },
  {
    what: 'Applications: a registration shows its credentials, closes its form and lists the application',
    view: 'applications', prop: 'applicationsManager',
    routes: (h, s) => ({
      ...applicationRoutes(s, []),
      'POST /api/admin/applications': h.route((req, body) => {
        s.apps = [app('a-9', JSON.parse(body).name)];
        return { body: { auth_type: 'api_key', api_key: 'KEY-1', api_key_prefix: 'vk_' } };
      })
    }),
    async start(page) {
      await openRegister(page, 'Svc');
      page.click('register-app-submit');
    },
    next: (page) => openRegister(page, 'Next one'),
    async ended(page) {
      await until(() => shown(page, 'app-credentials-modal'), 3000, 'the credentials');
      assert.equal(page.$('cred-api-key').value, 'KEY-1');
      assert.equal(shown(page, 'register-app-section'), false);
      assert.equal(page.$('register-app-form'), null);
      await until(() => all(page, '#applications-list .list-item-title').includes('Svc'), 3000, 'the new application');
    },
    unseen(page) {
      assert.equal(shown(page, 'app-credentials-modal'), false);
      assert.equal(shown(page, 'register-app-section'), true);
      assert.equal(page.$('app-name').value, 'Next one');
      assert.deepEqual(all(page, '#applications-list .list-item-title'), []);
    }
  },
  {
    what: 'Applications: an update notices, closes its form and redraws the list',
    view: 'applications', prop: 'applicationsManager',
    routes: (h, s) => ({
      ...applicationRoutes(s, [app('a-1', 'ETL')]),
      'PUT /api/admin/applications/a-1': h.route((req, body) => {
        s.apps = [app('a-1', JSON.parse(body).name)];
        return { status: 204, body: '' };
      })
    }),
    async start(page) {
      await openEdit(page, 'Renamed');
      page.click('register-app-submit');
    },
    next: (page) => openEdit(page, 'Typed'),
    async ended(page) {
      await until(() => all(page, '#applications-list .list-item-title').includes('Renamed'), 3000, 'the renamed application');
      assert.deepEqual(all(page, '#applications-list .app-notice'), ['Updated application "Renamed"']);
      assert.equal(shown(page, 'register-app-section'), false);
    },
    unseen(page) {
      assert.deepEqual(all(page, '#applications-list .app-notice'), []);
      assert.equal(page.$('app-name').value, 'Typed');
      assert.deepEqual(all(page, '#applications-list .list-item-title'), ['ETL']);
    }
  },
  {
    what: 'Applications: a revocation notices and redraws the list',
    view: 'applications', prop: 'applicationsManager',
    routes: (h, s) => ({
      ...applicationRoutes(s, [app('a-1', 'ETL')]),
      'POST /api/admin/applications/a-1/revoke': h.route(() => {
        s.apps = [{ ...app('a-1', 'ETL'), revoked_at: '2026-01-03T00:00:00Z' }];
        return { body: {} };
      })
    }),
    async start(page) {
      await until(() => page.document.querySelector('.app-revoke-btn'), 3000, 'the list');
      page.document.querySelector('.app-revoke-btn').click();
      page.document.querySelector('.confirm-revoke-yes').click();
    },
    async ended(page) {
      await until(() => all(page, '#applications-list .app-chip-revoked').length === 1, 3000, 'the revoked application');
      assert.deepEqual(all(page, '#applications-list .app-notice'), ['Application revoked. Access denied immediately.']);
    },
    unseen(page) {
      assert.deepEqual(all(page, '#applications-list .app-notice'), []);
      assert.deepEqual(all(page, '#applications-list .app-chip-revoked'), []);
    }
  },
  {
    what: 'Users: an invitation notices, closes its form and lists the person',
    view: 'users', prop: 'usersManager',
    routes: userRoutes,
    start(page) {
      openInvite(page, 'new@acme.test');
      submit(page, page.$('invite-user-form'));
    },
    next: (page) => openInvite(page, 'next@acme.test'),
    async ended(page) {
      await until(() => all(page, '.users-notice').length === 1, 3000, 'the notice');
      assert.deepEqual(all(page, '.users-notice'), ['Invited new@acme.test as Reader']);
      assert.equal(shown(page, 'invite-user-section'), false);
      assert.match(text(page, 'users-list'), /new@acme\.test/);
    },
    unseen(page) {
      assert.deepEqual(all(page, '.users-notice'), []);
      assert.equal(shown(page, 'invite-user-section'), true);
      assert.equal(page.$('invite-email').value, 'next@acme.test');
      assert.doesNotMatch(text(page, 'users-list'), /new@acme\.test/);
    }
  },
  {
    what: 'Users: a role change notices and redraws the list',
    view: 'users', prop: 'usersManager',
    routes: userRoutes,
    async start(page) {
      await until(() => page.document.querySelector('.role-select'), 3000, 'the list');
      change(page, page.document.querySelector('.role-select'), 'Admin');
    },
    async ended(page) {
      await until(() => all(page, '.users-notice').length === 1, 3000, 'the notice');
      assert.deepEqual(all(page, '.users-notice'), ['Role changed to Admin']);
      assert.deepEqual(all(page, '#users-list .role-badge'), ['Admin']);
    },
    unseen(page) {
      assert.deepEqual(all(page, '.users-notice'), []);
      assert.deepEqual(all(page, '#users-list .role-badge'), ['Reader']);
    }
  },
  {
    what: 'Data Syncs: a saved edit form goes back to the list, which shows the change',
    view: 'data-syncs', prop: 'dataSyncManager',
    routes: (h, s) => {
      s.syncs = [SYNC];
      return {
        'GET /api/data-syncs': () => ({ body: { syncs: s.syncs } }),
        'GET /api/bridges/status': () => ({ body: { bridges: [{ name: 'b', system: 'PG' }] } }),
        'POST /api/execute': () => ({ status: 500, body: { detail: 'no discovery' } }),
        'PUT /api/data-syncs/s1': h.route((req, body) => {
          s.syncs = [{ ...SYNC, sync_name: JSON.parse(body).sync_name }];
          return { body: {} };
        })
      };
    },
    async start(page) {
      await openSyncEdit(page);
      page.$('sync-definition-form').elements.namedItem('sync_name').value = 'Renamed';
      submit(page, page.$('sync-definition-form'));
    },
    next: openSyncEdit,
    async ended(page) {
      await until(() => all(page, '#data-syncs-list .list-item-title').includes('Renamed'), 3000, 'the renamed sync');
      assert.equal(shown(page, 'sync-form-section'), false);
      assert.equal(shown(page, 'data-syncs-list-section'), true);
    },
    unseen(page) {
      assert.equal(shown(page, 'sync-form-section'), true);
      assert.equal(page.$('sync-definition-form').elements.namedItem('sync_name').value, 'Orders');
      assert.deepEqual(all(page, '#data-syncs-list .list-item-title'), ['Orders']);
    }
  },
  {
    what: 'Data Syncs: an execution draws its results in its panel',
    view: 'data-syncs', prop: 'dataSyncManager',
    routes: (h) => ({
      'GET /api/data-syncs': () => ({ body: { syncs: [SYNC] } }),
      'POST /api/data-syncs/s1/execute': h.route(() => ({ body: { inserts: 3 } }))
    }),
    async start(page) {
      await until(() => page.document.querySelector('.execute-sync-btn'), 3000, 'the syncs');
      page.document.querySelector('.execute-sync-btn').click();
      page.$('sync-paste-data').value = '[{"id": 1}]';
      page.click('sync-execute-btn');
    },
    async ended(page) {
      await until(() => shown(page, 'sync-results-section'), 3000, 'the results');
      assert.match(text(page, 'sync-results-container'), /\+3\s*Inserted/);
      assert.equal(text(page, 'sync-execute-status'), '');
    },
    unseen(page) {
      assert.equal(shown(page, 'sync-results-section'), false);
      assert.equal(text(page, 'sync-results-container'), '');
    }
  },
  {
    what: 'Reports: a new report alerts, closes its form and is listed',
    view: 'reports', prop: 'reportsManager',
    routes: (h, s) => {
      s.reports = [];
      return {
        'GET /api/reports': () => ({ body: { reports: s.reports } }),
        'GET /api/bridges/status': () => ({ body: { bridges: [{ name: 'b1', system: 'MSSQL' }] } }),
        'POST /api/reports': h.route((req, body) => {
          s.reports = [{ report_id: 'new_one', report_name: JSON.parse(body).report_name, parameters: [] }];
          return { body: {} };
        })
      };
    },
    async start(page) {
      (await openReportCreate(page, 'New')).requestSubmit();
    },
    next: (page) => openReportCreate(page, 'Typed'),
    async ended(page) {
      await until(() => page.alerts.length === 1, 3000, 'the alert');
      assert.deepEqual(page.alerts, ['Report created successfully!']);
      assert.equal(shown(page, 'create-report-section'), false);
      await until(() => text(page, 'reports-list').includes('New'), 3000, 'the new report');
    },
    unseen(page) {
      assert.equal(shown(page, 'create-report-section'), true);
      assert.equal(page.document.querySelector('.report-create-form').elements.namedItem('report_name').value, 'Typed');
      assert.doesNotMatch(text(page, 'reports-list'), /New/);
    }
  },
  {
    what: 'Reports: a run draws its results in its form',
    view: 'reports', prop: 'reportsManager',
    routes: (h) => ({
      'GET /api/reports': () => ({ body: { reports: [{ report_id: 'r1', report_name: 'Sales', parameters: [] }] } }),
      'POST /api/reports/r1/execute': h.route(() => ({ body: { result_type: 'single_value', value: 42 } }))
    }),
    async start(page) {
      await until(() => page.document.querySelector('.execute-report-btn'), 3000, 'the reports');
      page.document.querySelector('.execute-report-btn').click();
      submit(page, page.document.querySelector('.report-exec-form'));
    },
    async ended(page) {
      await until(() => text(page, 'report-results').includes('42'), 3000, 'the results');
      assert.equal(page.document.querySelector('.report-run-btn').textContent, 'Run Report');
    },
    unseen(page) {
      assert.equal(shown(page, 'execute-report-section'), false);
      assert.doesNotMatch(text(page, 'report-results'), /42/);
    }
  },
  {
    what: 'Pipelines: a new pipeline alerts, closes its form and is listed',
    view: 'pipelines', prop: 'pipelinesManager',
    routes: (h, s) => {
      s.pipelines = [];
      return {
        'GET /api/pipelines': () => ({ body: { pipelines: s.pipelines } }),
        'POST /api/pipelines': h.route((req, body) => {
          s.pipelines = [{ pipeline_id: 'new-one', pipeline_name: JSON.parse(body).pipeline_name, trigger_type: 'manual' }];
          return { body: {} };
        })
      };
    },
    start(page) {
      openPipelineCreate(page, 'Nightly');
      submit(page, page.$('create-pipeline-form-element'));
    },
    next: (page) => openPipelineCreate(page, 'Typed'),
    async ended(page) {
      await until(() => page.alerts.length === 1, 3000, 'the alert');
      assert.deepEqual(page.alerts, ['Pipeline created successfully!']);
      assert.equal(shown(page, 'create-pipeline-section'), false);
      assert.match(text(page, 'pipelines-list'), /Nightly/);
    },
    unseen(page) {
      assert.equal(shown(page, 'create-pipeline-section'), true);
      assert.equal(page.$('pipeline-name-input').value, 'Typed');
      assert.doesNotMatch(text(page, 'pipelines-list'), /Nightly/);
    }
  },
  {
    what: 'Tools: a new tool shows its notice in its form and is listed',
    view: 'tools', prop: 'toolsManager',
    routes: (h, s) => {
      s.tools = [];
      return {
        'GET /api/tools': () => ({ body: s.tools }),
        'POST /api/tools': h.route((req, body) => {
          const sent = JSON.parse(body);
          s.tools = [{ id: 't-9', name: sent.name, display_name: sent.display_name, auth_type: 'bearer_token', enabled: true }];
          return { body: { id: 't-9' } };
        }),
        'GET /api/tools/t-9': () => ({ body: { id: 't-9', name: 'slack', display_name: 'Slack', definition: { endpoints: [] } } })
      };
    },
    start(page) {
      openToolCreate(page, 'slack');
      submit(page, page.$('tool-create-form'));
    },
    next: (page) => openToolCreate(page, 'typed'),
    async ended(page) {
      await until(() => shown(page, 'tool-form-success') || shown(page, 'tool-detail-section'), 3000, 'the notice');
      await until(() => text(page, 'tools-list').includes('Slack'), 3000, 'the new tool');
      // Then the form gives way to the new tool's detail.
      await until(() => shown(page, 'tool-detail-section') && !shown(page, 'create-tool-section'), 5000, 'the detail');
    },
    unseen(page) {
      assert.equal(shown(page, 'create-tool-section'), true);
      assert.equal(shown(page, 'tool-form-success'), false);
      assert.equal(page.$('tool-name').value, 'typed');
      assert.doesNotMatch(text(page, 'tools-list'), /Slack/);
    }
  },
  {
    what: 'File References: a new file closes its form and is listed',
    view: 'file-refs', prop: 'fileReferencesManager',
    routes: (h, s) => {
      s.refs = [];
      return {
        'GET /api/file-references': () => ({ body: s.refs }),
        'POST /api/file-references': h.route((req, body) => {
          const sent = JSON.parse(body);
          s.refs = [{ id: 'f-1', name: sent.name, display_name: sent.display_name, file_type: 'txt', content_size: 0 }];
          return { body: { id: 'f-1' } };
        })
      };
    },
    start(page) {
      openFileCreate(page, 'notes');
      submit(page, page.$('file-ref-create-form'));
    },
    next: (page) => openFileCreate(page, 'typed'),
    async ended(page) {
      await until(() => !shown(page, 'create-file-ref-section'), 3000, 'the form closed');
      await until(() => text(page, 'file-refs-list').includes('Notes'), 3000, 'the new file');
    },
    unseen(page) {
      assert.equal(shown(page, 'create-file-ref-section'), true);
      assert.equal(page.$('file-ref-name').value, 'typed');
      assert.doesNotMatch(text(page, 'file-refs-list'), /Notes/);
    }
  },
  {
    what: 'Templates: a saved template closes its editor and the list shows it',
    view: 'templates', list: '/api/templates',
    routes: (h, s) => templateRoutes(h, s),
    start: saveTemplate,
    next: (page) => openTemplate(page, '{"typed": 1}'),
    async ended(page) {
      await until(() => !page.$('edit-template-modal') && text(page, 'templates-list').includes('Version: 2'), 3000, 'the saved template');
      assert.deepEqual(page.alerts, []);
    },
    unseen(page) {
      assert.equal(editorText(page), '{"typed": 1}');
      assert.match(text(page, 'templates-list'), /Version: 1 /);
    }
  },
  {
    what: 'Templates: a refused template save alerts and keeps its editor',
    view: 'templates', list: '/api/templates',
    routes: (h, s) => templateRoutes(h, s, 'store <b>down</b>'),
    start: saveTemplate,
    next: (page) => openTemplate(page, '{"typed": 1}'),
    async ended(page) {
      await until(() => page.alerts.length === 1, 3000, 'the alert');
      assert.deepEqual(page.alerts, ['Invalid JSON or update failed: store <b>down</b>']);
      assert.equal(JSON.parse(editorText(page)).v, 2);
      assert.equal(page.document.querySelector('.edit-template-save').textContent, 'Save Changes');
    },
    unseen(page) {
      assert.equal(editorText(page), '{"typed": 1}');
    }
  }
];

const fresh = (page, prop, old) => until(() => page.window[prop] && page.window[prop] !== old && page.window[prop]._lastLoaded,
  3000, 'a new ' + prop);

// The area drawn anew since `mark()`: a new manager that has loaded, or one
// more load of the list, drawn.
const mark = (world, page, c) => (c.list ? world.server.named(c.list).length : page.window[c.prop]);
const drawnSince = (world, page, c, old) => (c.list
  ? until(() => world.server.named(c.list).length > old && page.$('view-' + c.view).querySelector('.list-item') &&
    !page.$('view-' + c.view).querySelector('.skeleton'), 3000, 'the list loaded again')
  : fresh(page, c.prop, old));

for (const c of SAVES) {
  test(c.what + ', when the header refresh came meanwhile', async (t) => {
    const h = held();
    const { world, page } = await signedInPage(t, { routes: c.routes(h, {}) });
    page.window.App.switchView(c.view);
    await drawnSince(world, page, c, c.list ? 0 : null);
    await c.start(page);
    await h.reached;
    const old = mark(world, page, c);
    page.click('refresh-cache-btn');
    await drawnSince(world, page, c, old);
    h.release();
    await c.ended(page);
  });

  test(c.what + ', but not after sign-out', async (t) => {
    const h = held();
    const { world, page } = await signedInPage(t, { routes: c.routes(h, {}) });
    page.window.App.switchView(c.view);
    await drawnSince(world, page, c, c.list ? 0 : null);
    await c.start(page);
    await h.reached;
    const old = mark(world, page, c);
    page.click('logout-btn');
    await until(() => world.shell.named('clear_tessmar_auth').length === 1, 3000, 'sign-out');
    await signIn(page);
    page.window.App.switchView(c.view);
    await drawnSince(world, page, c, old);
    if (c.next) await c.next(page);
    const alerts = page.alerts.length;
    h.release();
    await h.answered;
    await settle();
    assert.deepEqual(page.alerts.slice(alerts), []);
    c.unseen(page);
  });
}
