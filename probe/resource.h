// Resource and control ids of the System Probe.
#pragma once

#define IDI_PROBE            128
#define IDD_PROBE_DIALOG     103
#define IDD_ABOUT_DIALOG     104

#define IDC_PRODUCTS_CAPTION 1028
#define IDC_ISSUES_LABEL     1000
#define IDC_FILES_LABEL      1001
#define IDC_KEYS_LABEL       1002
#define IDC_FILES_LIST       1031
#define IDC_KEYS_LIST        1032
#define IDC_PRODUCTS_EDIT    1033
#define IDC_ISSUES_EDIT      1035

#define IDC_ABOUT_PRODUCT    1108
#define IDC_ABOUT_COPYRIGHT  1343

// System menu entry of the About box.
#define IDM_ABOUTBOX         0x0010

#define PROBE_COPYRIGHT_TEXT "Copyright (C) Tolvaren. All rights reserved."
