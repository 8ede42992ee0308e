namespace velk::proxy { void proxy_module_anchor() {} }
