// The function tools offered to the model with every chat request. The
// descriptions are instructions to the model: when to use a tool, in which
// order, and what never to put into a definition.
(function () {
  'use strict';

  function str(description) { return { type: 'string', description: description }; }
  function num(description) { return { type: 'number', description: description }; }
  function obj(description) { return { type: 'object', description: description }; }
  function strings(description) { return { type: 'array', items: { type: 'string' }, description: description }; }

  function tool(name, description, properties, required) {
    var parameters = { type: 'object', properties: properties || {} };
    if (required && required.length) parameters.required = required;
    return { type: 'function', function: { name: name, description: description, parameters: parameters } };
  }

  var CONTEXT_SCHEMA = 'Discovered schemas, sample data and field types the agent should know';

  var ChatTools = [
    tool('velk_discover',
      'Discover the schema of a connected data source: its containers, collections and their fields or columns. ' +
      'ALWAYS call this BEFORE velk_read to verify field names and container IDs. NEVER guess schema information.',
      { bridge_name: str('Name of the bridge (connected data source) to discover') },
      ['bridge_name']),
    tool('velk_read',
      'Query and read rows of a collection of a connected data source. Use field names and container IDs ' +
      'exactly as velk_discover returned them.',
      {
        bridge_name: str('Name of the bridge to read from'),
        containers: strings('Container path array'),
        collection: str('Name of the collection (table) to read'),
        select: strings('Optional list of fields to return'),
        where: obj('Optional WHERE clause as an object of field conditions'),
        order_by: {
          type: 'array',
          description: 'Optional sort order',
          items: {
            type: 'object',
            properties: {
              field: str('Field to sort by'),
              direction: { type: 'string', enum: ['asc', 'desc'], description: 'Sort direction (default asc)' }
            },
            required: ['field']
          }
        },
        limit: num('REQUIRED \u2014 always include this. Use 5 for samples, 10 for exploration, up to 1000 for full pulls.')
      },
      ['bridge_name', 'containers', 'collection']),
    tool('velk_create_report',
      'Delegate report creation to a sub-agent that runs in an isolated context with full report-building knowledge. ' +
      'Give it everything it needs: bridge names, field names, data types and the desired output.',
      {
        prompt: str('Description of the report: bridge names, field names, data types and the desired output'),
        context: str(CONTEXT_SCHEMA)
      },
      ['prompt']),
    tool('velk_edit_report',
      'Delegate editing of an existing report to a sub-agent; it returns the complete updated report JSON. ' +
      'IMPORTANT: After the agent returns a valid report, you MUST call velk_save_edited_report to persist it.',
      {
        report_id: str('ID of the report to edit'),
        prompt: str('The changes to make; be specific about fields, parameters and expressions'),
        context: str(CONTEXT_SCHEMA)
      },
      ['report_id', 'prompt']),
    tool('velk_save_edited_report',
      'Save an edited report, after velk_edit_report returned a valid one.',
      {
        report_id: str('ID of the edited report'),
        report: obj('The complete updated report definition from the edit agent')
      },
      ['report_id', 'report']),
    tool('velk_execute_report',
      'Run a saved report. Aggregated reports answer a number, table reports answer rows.',
      {
        report_id: str('ID of the report to run'),
        parameters: obj('Runtime values for the report\'s parameters'),
        where: obj('Extra filter applied on top of the report\'s own'),
        aggregation: str('Aggregation override: sum, count, avg, min or max')
      },
      ['report_id']),
    tool('velk_discover_reports', 'List all saved reports.', {}),
    tool('velk_create_pipeline',
      'Delegate pipeline creation to a sub-agent with full pipeline YAML knowledge. ' +
      'ALWAYS create reports first, then reference them.',
      {
        prompt: str('The automation to build'),
        context: str('Available reports and bridge information')
      },
      ['prompt']),
    tool('velk_list_pipelines', 'List all pipelines.', {}),
    tool('velk_execute_pipeline',
      'Start a run of a saved pipeline.',
      {
        pipeline_id: str('ID of the pipeline to run'),
        input_data: obj('Optional runtime parameters for the run')
      },
      ['pipeline_id']),
    tool('velk_pipeline_status',
      'Get the status of a pipeline\'s latest run, with its steps and their output.',
      { pipeline_id: str('ID of the pipeline') },
      ['pipeline_id']),
    tool('velk_edit_template',
      'Delegate editing of a query template to a sub-agent that knows the Velk template structure.',
      {
        template_id: str('ID of the template, such as MSSQL/READ'),
        prompt: str('The changes to make, with any discovered schema'),
        context: str(CONTEXT_SCHEMA)
      },
      ['template_id', 'prompt']),
    tool('velk_save_report',
      'Save a new report, after velk_create_report returned a valid definition. Pass the agent\'s complete object.',
      { report: obj('The complete report definition; must include report_id, report_name, queries, etc.') },
      ['report']),
    tool('velk_save_pipeline',
      'Save a new pipeline, after velk_create_pipeline returned valid YAML.',
      {
        pipeline_id: str('Pipeline ID: lowercase, hyphens'),
        pipeline_name: str('Display name of the pipeline'),
        description: str('What the pipeline does'),
        yaml_definition: str('The raw YAML from the agent')
      },
      ['pipeline_id', 'pipeline_name', 'yaml_definition']),
    tool('velk_edit_pipeline',
      'Delegate editing of an existing pipeline to a sub-agent; it returns the complete updated YAML. ' +
      'IMPORTANT: After the agent returns valid YAML, you MUST call velk_save_edited_pipeline to persist it.',
      {
        pipeline_id: str('ID of the pipeline to edit'),
        prompt: str('The changes to make'),
        context: str(CONTEXT_SCHEMA)
      },
      ['pipeline_id', 'prompt']),
    tool('velk_save_edited_pipeline',
      'Save the edited YAML of a pipeline, after velk_edit_pipeline.',
      {
        pipeline_id: str('ID of the edited pipeline'),
        yaml_definition: str('The complete updated YAML from the edit agent')
      },
      ['pipeline_id', 'yaml_definition']),
    tool('velk_test_pipeline',
      'Dry run of a pipeline: READ steps execute normally; write and HTTP steps are simulated. ' +
      'Approval gates are auto-approved. No records are created or modified. Use it before a real run.',
      {
        pipeline_id: str('ID of the pipeline to test'),
        input_data: obj('Optional runtime parameters for the test run')
      },
      ['pipeline_id']),
    tool('velk_validate_report',
      'Check a report definition for structural and logical issues; answers errors, suggestions and a risk level. ' +
      'Use it before saving.',
      { report: obj('The report definition to check') },
      ['report']),
    tool('velk_validate_pipeline',
      'Check pipeline YAML for structural and logical issues; answers errors, suggestions and a risk level. ' +
      'Use it before saving.',
      { yaml: str('The pipeline YAML to check') },
      ['yaml']),
    tool('velk_manage_collections',
      'Add, remove or list the manually configured tables of a bridge, for systems that need manual table ' +
      'configuration, such as NetSuite SuiteQL.',
      {
        action: { type: 'string', enum: ['list', 'add', 'remove'], description: 'What to do' },
        bridge_name: str('Name of the bridge'),
        collection_id: str('ID of the table (for add and remove)'),
        display_name: str('Display name of the table (for add)'),
        container_id: str('Container of the table (for add), such as NETSUITE')
      },
      ['action', 'bridge_name']),
    tool('velk_create_tool',
      'Delegate creation of an external API tool definition to a sub-agent, for APIs such as Slack, Jira, GitHub ' +
      'or OpenAI. The definition carries secret_ref placeholders for credentials, NEVER actual credentials.',
      {
        prompt: str('The external API: its endpoints, auth type and the actions wanted'),
        context: str('API documentation')
      },
      ['prompt']),
    tool('velk_save_tool',
      'Save an external API tool definition, after velk_create_tool.',
      { tool: obj('The tool definition; must include name, base_url, auth, endpoints, etc.') },
      ['tool']),
    tool('velk_list_tools',
      'List the registered external API tools with their names, descriptions, auth types and endpoint names.', {}),
    tool('velk_invoke_tool',
      'Invoke an endpoint of a registered tool directly, for testing. (Admin only). Rate limited to 10/minute.',
      {
        tool_name: str('The tool\'s slug name'),
        endpoint_name: str('Name of the endpoint to invoke'),
        parameters: obj('Parameters of the endpoint')
      },
      ['tool_name', 'endpoint_name']),
    tool('velk_list_file_references',
      'List file references: reusable text files (prompts, CSVs, templates) that pipelines use as {{file.name}}.', {}),
    tool('velk_read_file_reference',
      'Read the whole content of a file reference. List them first to find the id.',
      { file_ref_id: str('The file reference\'s UUID') },
      ['file_ref_id']),
    tool('velk_create_file_reference',
      'Create a file reference: a reusable text file that pipelines can use as {{file.name}}.',
      {
        name: str('Unique slug of lower-case letters, digits and underscores, such as research_prompt'),
        display_name: str('Display name'),
        description: str('What the file is for'),
        file_type: str('txt, md or csv (default txt)'),
        content: str('The file\'s content')
      },
      ['name', 'display_name', 'content']),
    tool('velk_update_file_reference',
      'Update the content or metadata of a file reference. List them first to find the id.',
      {
        file_ref_id: str('The file reference\'s UUID'),
        display_name: str('New display name'),
        description: str('New description'),
        file_type: str('txt, md or csv'),
        content: str('New content')
      },
      ['file_ref_id']),
    tool('velk_list_data_syncs', 'List saved data syncs with their ids, names, target bridges and status.', {}),
    tool('velk_create_data_sync',
      'Delegate data sync creation to a sub-agent, which produces a sync configuration with the target bridge, ' +
      'key columns and column mappings. ALWAYS discover the target schema first and include it in the context.',
      {
        prompt: str('Target bridge, table and column mappings wanted'),
        context: str('Discovered schemas and sample data')
      },
      ['prompt']),
    tool('velk_save_data_sync',
      'Save a data sync configuration, after velk_create_data_sync.',
      {
        sync_config: obj('The sync configuration; must include sync_id, sync_name, target_bridge, ' +
          'target_collection, key_columns, column_mapping')
      },
      ['sync_config']),
    tool('velk_edit_data_sync',
      'Delegate editing of a saved data sync to a sub-agent. ' +
      'IMPORTANT: After the agent returns a valid config, you MUST call velk_save_edited_data_sync to persist it.',
      {
        sync_id: str('ID of the sync to edit'),
        prompt: str('The changes to make'),
        context: str(CONTEXT_SCHEMA)
      },
      ['sync_id', 'prompt']),
    tool('velk_save_edited_data_sync',
      'Save an edited data sync configuration, after velk_edit_data_sync.',
      {
        sync_id: str('ID of the edited sync'),
        sync_config: obj('The complete updated sync configuration from the edit agent')
      },
      ['sync_id', 'sync_config']),
    tool('velk_execute_data_sync',
      'Execute a saved data sync with the given source rows.',
      {
        sync_id: str('ID of the sync to execute'),
        data: { type: 'array', items: { type: 'object' }, description: 'The source rows, as objects' }
      },
      ['sync_id', 'data'])
  ];

  window.ChatTools = ChatTools;
})();
