// Runs one tool call of the chat against the Tessmar server and answers the
// result as text for the model. It never throws: every failure becomes an
// error result the model can read and correct.
(function () {
  'use strict';

  var READ_ROWS = 20;
  var LIST_ROWS = 25;

  function own(obj, key) {
    return Object.prototype.hasOwnProperty.call(obj, key);
  }

  var isObject = VelkUtils.isRecord;

  function errorResult(message) {
    return JSON.stringify({ error: String(message) });
  }

  // A refusal of the executor's own checks: answered as it is, without a call.
  function refuse(message) {
    var error = new Error(message);
    error.toolCheck = true;
    return error;
  }

  function orEmpty(value) { return value ? value : ''; }

  // An argument as one path segment. Missing and "."/".." are refused here:
  // the URL parser would merge the latter into another route.
  function segment(value, name) {
    if (value === undefined || value === null || value === '') throw refuse('Missing ' + name);
    try {
      return VelkUtils.pathSegment(value);
    } catch (e) {
      throw refuse('Invalid ' + name);
    }
  }

  function send(api, method, path, body) {
    var options = { method: method };
    if (body !== undefined) options.body = JSON.stringify(body);
    return api.request(path, options);
  }

  function agent(api, kind, body) {
    return send(api, 'POST', '/api/ai/agent/' + kind, body);
  }

  // Discovery and reads answer under `result` (and its `data`) when present.
  function picked(answer) {
    if (answer && answer.result) return answer.result.data ? answer.result.data : answer.result;
    return answer;
  }

  function cut(list) {
    return list.slice(0, LIST_ROWS);
  }

  var TOOLS = {
    velk_discover: async function (a, api) {
      return picked(await api.executeQuery('MSSQL', 'discover', { bridge_name: a.bridge_name }));
    },

    velk_read: async function (a, api) {
      var inputs = {
        bridge_name: a.bridge_name,
        containers: a.containers ? a.containers : [],
        collection: a.collection,
        limit: a.limit ? a.limit : 50
      };
      if (a.select && a.select.length !== 0) inputs.select = a.select;
      if (isObject(a.where) && Object.keys(a.where).length > 0) inputs.where = a.where;
      if (a.order_by && a.order_by.length !== 0) inputs.order_by = a.order_by;
      var rows = picked(await api.executeQuery('MSSQL', 'read', inputs));
      if (Array.isArray(rows)) return { row_count: rows.length, data: rows.slice(0, READ_ROWS) };
      return rows;
    },

    velk_create_report: function (a, api) {
      return agent(api, 'report', { prompt: a.prompt, context: orEmpty(a.context) });
    },

    velk_edit_report: function (a, api) {
      return agent(api, 'edit-report', { report_id: a.report_id, prompt: a.prompt, context: orEmpty(a.context) });
    },

    velk_save_edited_report: function (a, api) {
      var id = segment(a.report_id, 'report_id');
      if (!isObject(a.report)) {
        throw refuse('Missing report object. You must pass the complete report definition from the edit agent as the "report" field.');
      }
      return send(api, 'PUT', '/api/reports/' + id, a.report);
    },

    velk_execute_report: async function (a, api) {
      var id = segment(a.report_id, 'report_id');
      var answer = await send(api, 'POST', '/api/reports/' + id + '/execute', {
        parameters: a.parameters ? a.parameters : {},
        where: a.where ? a.where : null,
        aggregation: a.aggregation ? a.aggregation : null
      });
      if (isObject(answer) && Array.isArray(answer.data) && answer.data.length > LIST_ROWS) {
        var total = answer.data.length;
        answer.data = cut(answer.data);
        answer._truncated = true;
        answer._total_rows = total;
      }
      return answer;
    },

    velk_discover_reports: function (a, api) { return send(api, 'GET', '/api/reports'); },

    velk_create_pipeline: function (a, api) {
      return agent(api, 'pipeline', { prompt: a.prompt, context: orEmpty(a.context) });
    },

    velk_list_pipelines: function (a, api) { return send(api, 'GET', '/api/pipelines'); },

    velk_execute_pipeline: function (a, api) {
      var id = segment(a.pipeline_id, 'pipeline_id');
      return send(api, 'POST', '/api/pipelines/' + id + '/start', { input_data: a.input_data ? a.input_data : {} });
    },

    velk_pipeline_status: async function (a, api) {
      var id = segment(a.pipeline_id, 'pipeline_id');
      var answer = await send(api, 'GET', '/api/pipelines/' + id + '/status');
      if (answer && Array.isArray(answer.steps)) {
        answer.steps.forEach(function (step) {
          var output = step && step.output;
          if (!isObject(output)) return;
          ['data', 'preview'].forEach(function (key) {
            if (Array.isArray(output[key]) && output[key].length > LIST_ROWS) {
              var total = output[key].length;
              output[key] = cut(output[key]);
              output._truncated = true;
              output._total_rows = total;
            }
          });
        });
      }
      return answer;
    },

    velk_edit_template: function (a, api) {
      return agent(api, 'edit-template', { template_id: a.template_id, prompt: a.prompt, context: orEmpty(a.context) });
    },

    velk_save_report: function (a, api) {
      var report = a.report !== undefined ? a.report : a;
      if (!report || !report.report_id || !report.report_name || !report.queries) {
        throw refuse('Missing required fields. Report must include report_id, report_name, and queries array.');
      }
      return send(api, 'POST', '/api/reports', report);
    },

    velk_save_pipeline: function (a, api) {
      return send(api, 'POST', '/api/pipelines', {
        pipeline_id: a.pipeline_id,
        pipeline_name: a.pipeline_name,
        description: orEmpty(a.description),
        yaml_definition: a.yaml_definition
      });
    },

    velk_edit_pipeline: function (a, api) {
      return agent(api, 'edit-pipeline', { pipeline_id: a.pipeline_id, prompt: a.prompt, context: orEmpty(a.context) });
    },

    velk_save_edited_pipeline: function (a, api) {
      var id = segment(a.pipeline_id, 'pipeline_id');
      return send(api, 'PUT', '/api/pipelines/' + id, { yaml_definition: a.yaml_definition });
    },

    velk_test_pipeline: function (a, api) {
      var id = segment(a.pipeline_id, 'pipeline_id');
      return send(api, 'POST', '/api/pipelines/' + id + '/test', { input_data: a.input_data ? a.input_data : {} });
    },

    velk_validate_report: function (a, api) { return agent(api, 'validate-report', { report: a.report }); },

    velk_validate_pipeline: function (a, api) { return agent(api, 'validate-pipeline', { yaml: a.yaml }); },

    velk_manage_collections: function (a, api) {
      if (a.action !== 'list' && a.action !== 'add' && a.action !== 'remove') {
        throw refuse('Invalid action. Use "list", "add", or "remove".');
      }
      var path = '/api/collections/' + segment(a.bridge_name, 'bridge_name');
      if (a.action === 'list') return send(api, 'GET', path);
      if (a.action === 'remove') return send(api, 'DELETE', path + '/' + segment(a.collection_id, 'collection_id'));
      return send(api, 'POST', path, {
        collections: [{
          collection_id: a.collection_id,
          display_name: a.display_name ? a.display_name : a.collection_id,
          container_id: a.container_id ? a.container_id : 'default'
        }]
      });
    },

    velk_create_tool: function (a, api) {
      return agent(api, 'tool', { prompt: a.prompt, context: orEmpty(a.context) });
    },

    velk_save_tool: function (a, api) {
      var definition = a.tool !== undefined ? a.tool : a;
      if (!definition || !definition.name || !definition.base_url || !definition.endpoints) {
        throw refuse('Missing required fields. Tool must include name, base_url, and endpoints array.');
      }
      return send(api, 'POST', '/api/tools', definition);
    },

    velk_list_tools: function (a, api) { return send(api, 'GET', '/api/tools'); },

    velk_invoke_tool: async function (a, api) {
      var answer = await send(api, 'GET', '/api/tools');
      var found = VelkUtils.listFrom(answer, 'tools').find(function (t) { return t.name === a.tool_name; });
      if (!found) throw refuse("Tool '" + a.tool_name + "' not found. Use velk_list_tools to see available tools.");
      return send(api, 'POST', '/api/tools/' + segment(found.id, 'id') + '/invoke', {
        endpoint_name: a.endpoint_name,
        parameters: a.parameters ? a.parameters : {}
      });
    },

    velk_list_file_references: function (a, api) { return send(api, 'GET', '/api/file-references'); },

    velk_read_file_reference: function (a, api) {
      return send(api, 'GET', '/api/file-references/' + segment(a.file_ref_id, 'file_ref_id'));
    },

    velk_create_file_reference: function (a, api) {
      return send(api, 'POST', '/api/file-references', {
        name: a.name,
        display_name: a.display_name,
        description: orEmpty(a.description),
        file_type: a.file_type ? a.file_type : 'txt',
        content: orEmpty(a.content)
      });
    },

    velk_update_file_reference: function (a, api) {
      var id = segment(a.file_ref_id, 'file_ref_id');
      var body = {};
      ['display_name', 'description', 'file_type', 'content'].forEach(function (key) {
        if (own(a, key)) body[key] = a[key];
      });
      return send(api, 'PUT', '/api/file-references/' + id, body);
    },

    velk_list_data_syncs: function (a, api) { return send(api, 'GET', '/api/data-syncs'); },

    velk_create_data_sync: function (a, api) {
      return agent(api, 'data-sync', { prompt: a.prompt, context: orEmpty(a.context) });
    },

    velk_save_data_sync: function (a, api) {
      var config = a.sync_config !== undefined ? a.sync_config : a;
      if (!config || !config.sync_id || !config.target_bridge || !config.target_collection ||
          !config.key_columns || !config.column_mapping) {
        throw refuse('Missing required fields. Sync config must include sync_id, sync_name, target_bridge, ' +
          'target_collection, key_columns, and column_mapping.');
      }
      return send(api, 'POST', '/api/data-syncs', config);
    },

    velk_edit_data_sync: function (a, api) {
      return agent(api, 'edit-data-sync', { sync_id: a.sync_id, prompt: a.prompt, context: orEmpty(a.context) });
    },

    velk_save_edited_data_sync: function (a, api) {
      var id = segment(a.sync_id, 'sync_id');
      if (!isObject(a.sync_config)) throw refuse('Missing sync_config object.');
      return send(api, 'PUT', '/api/data-syncs/' + id, a.sync_config);
    },

    velk_execute_data_sync: function (a, api) {
      var id = segment(a.sync_id, 'sync_id');
      if (!Array.isArray(a.data)) throw refuse('Missing data array. Provide source data rows to sync.');
      return send(api, 'POST', '/api/data-syncs/' + id + '/execute', { data: a.data });
    }
  };

  // Tools that change data or hand work to an agent that may: the user
  // allows each call, since data the model has read can steer it.
  var CONSENT = [
    'velk_save_edited_report', 'velk_save_report', 'velk_save_pipeline', 'velk_save_edited_pipeline',
    'velk_save_tool', 'velk_save_data_sync', 'velk_save_edited_data_sync',
    'velk_execute_pipeline', 'velk_execute_data_sync', 'velk_invoke_tool',
    'velk_create_file_reference', 'velk_update_file_reference', 'velk_edit_template'
  ];

  // Arguments as the object they hold; null when they do not parse.
  function parseArguments(text) {
    if (text === undefined || text === null || text === '') return {};
    if (typeof text !== 'string') return text;
    try {
      return JSON.parse(text);
    } catch (e) {
      return null;
    }
  }

  function needsConsent(name, args) {
    var parsed = parseArguments(args);
    if (!isObject(parsed)) return false;
    if (name === 'velk_manage_collections') return parsed.action === 'add' || parsed.action === 'remove';
    return CONSENT.indexOf(name) !== -1;
  }

  async function executeToolCall(api, toolCall) {
    var fn = (toolCall && toolCall.function) || {};
    var name = fn.name;
    var args;
    try {
      var text = fn.arguments;
      args = text === undefined || text === null || text === '' ? {} : JSON.parse(text);
    } catch (e) {
      return errorResult(e.message);
    }
    console.log('[Chat] Executing tool:', name, args);
    if (!api) return errorResult('Not connected to tessmar.');
    if (typeof name !== 'string' || !own(TOOLS, name)) return errorResult('Unknown tool: ' + name);
    if (!isObject(args)) return errorResult('Tool arguments must be a JSON object.');
    try {
      var answer = await TOOLS[name](args, api);
      return JSON.stringify(answer === undefined ? null : answer, null, 2);
    } catch (e) {
      if (e && e.toolCheck) return errorResult(e.message);
      var message = VelkUtils.errorText(e);
      console.error('[Chat] Tool execution error:', message);
      return errorResult(message);
    }
  }

  window.ChatToolExecutor = {
    executeToolCall: executeToolCall,
    needsConsent: needsConsent,
    parseArguments: parseArguments
  };
})();
