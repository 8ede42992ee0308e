namespace velk::http { void http_module_anchor() {} }
