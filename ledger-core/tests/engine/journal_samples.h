/*
 * Gives tests one beancount journal text with a wide mix of directives, and the number of
 * transactions in it. The two constants belong together: a test can read the text and compare what
 * it finds with the count, so adding or removing a transaction means changing both. Being inline,
 * they can be included from several test sources without a duplicate definition.
 */
#pragma once

// A journal written in the full syntax, as a user keeps it by hand.

namespace testing_samples {

// One a day from the first to the eighth of February, whether marked `*`, `!`, `P` or `txn`. The
// pad and balance entries are dated too but do not count.
inline constexpr int kFullSyntaxTransactions = 8;

inline constexpr const char* kFullSyntaxJournal = R"journal(;; -*- mode: org; mode: beancount; -*-
;; Household books
option "title" "Household"
option "operating_currency" "USD"
option "booking_method" "FIFO"
plugin "beancount.plugins.auto_accounts"
plugin "beancount.plugins.check_commodity" "{'strict': True}"

include "accounts.bean"

* Commodities
** Currencies

1792-01-01 commodity USD
  name: "US Dollar"
  export: "CASH"

2000-01-01 commodity HOOL
  name: "Hooli Inc."
  asset-class: "stock"

* Accounts

2020-01-01 open Assets:US:Bank:Checking   USD
  institution: "First Bank"
  number: 1234
2020-01-01 open Assets:US:Broker:HOOL     HOOL "FIFO"
2020-01-01 open Assets:US:Cash            USD, EUR
2020-01-01 open Expenses:Food:Groceries
2020-01-01 open Expenses:Rent
2020-01-01 open Income:Salary   USD
2020-01-01 open Equity:Opening-Balances
2020-01-01 open Liabilities:CreditCard  USD   ; the card

* Transactions

2020-01-02 pad Assets:US:Bank:Checking Equity:Opening-Balances
2020-01-03 balance Assets:US:Bank:Checking   1,500.00 USD

pushtag #trip-2020
2020-02-01 * "Grocer" "Weekly shopping" #food ^receipt-17
  memo: "paid in two parts"
  Expenses:Food:Groceries      45.50 USD ; vegetables
    category: "veg"
  Assets:US:Cash              -45.50 USD
poptag #trip-2020

2020-02-02 ! "Landlord" "Rent for
February, split across
three lines"
  Expenses:Rent               (1200 + 300) / 2 USD
  Assets:US:Bank:Checking

2020-02-03 txn "Payroll"
  Income:Salary              -2,000.00 USD
  Assets:US:Bank:Checking     2,000.00 USD

2020-02-04 * "Broker" "Buy stock"
  Assets:US:Broker:HOOL        10 HOOL {100.00 USD, 2020-02-04, "lot-1"}
  Assets:US:Bank:Checking   -1000.00 USD

2020-02-05 * "Broker" "Sell stock"
  Assets:US:Broker:HOOL        -5 HOOL {{500.00 USD}} @@ 550.00 USD
  Assets:US:Bank:Checking     550.00 USD
  Income:Salary

2020-02-06 * "Exchange" "Cash in euros"
  Assets:US:Cash               100 EUR @ 1.10 USD
  Assets:US:Bank:Checking     -110.00 USD

2020-02-07 P "Adjustment"
  Assets:US:Cash      0.00 USD
  Assets:US:Bank:Checking

2020-02-08 * "Card payment" #tag-a
  #tag-b ^link-c
  Liabilities:CreditCard     -20 USD
  Expenses:Food:Groceries     20 USD

pushmeta location: "Springfield"
2020-03-01 note Assets:US:Bank:Checking "Called the bank about fees"
2020-03-01 document Assets:US:Bank:Checking "statements/2020-03.pdf"
2020-03-01 event "location" "Springfield"
2020-03-01 price HOOL 120.00 USD
popmeta location:
2020-03-01 query "cash" "SELECT account, sum(position) WHERE account ~ 'Cash'"
2020-03-01 custom "budget" Expenses:Rent "monthly" 750.00 USD TRUE 2020-03-01
2020-03-02 balance Assets:US:Cash -45.50 ~ 0.01 USD
  checked-on: 2020-03-05
  verified: TRUE
2020-12-31 close Liabilities:CreditCard
)journal";

}  // namespace testing_samples
