/*
 * Holds the fixed word lists behind the generated names, addresses, companies and texts, and gives
 * access to them through one small function per list. The arrays are constexpr and have internal
 * linkage, so code outside reaches them only through the accessors at the end. Makers pass an
 * accessor's result to pick_from() and join the entries with their own spaces, dots and capitals.
 * What a seed yields therefore depends on the contents of these lists, and adding, removing or
 * reordering entries can change the output of existing seeds.
 */
#include "knotwarden/script/fake/fake_words.hpp"

#include <array>

namespace knotwarden::script::fake {

namespace {

// The size is written out and must match the list. Too many entries fail to compile, but too few
// compile silently: the remaining elements become empty string_views, which would appear as blank
// names. The same holds for the other arrays here. The entries view string literals, which live as
// long as the program.
constexpr std::array<std::string_view, 200> kFirstNameTable = {
    "James", "Mary", "John", "Patricia", "Robert", "Jennifer", "Michael", "Linda", "William", "Elizabeth",
    "David", "Barbara", "Richard", "Susan", "Joseph", "Jessica", "Thomas", "Sarah", "Charles", "Karen",
    "Christopher", "Lisa", "Daniel", "Nancy", "Matthew", "Betty", "Anthony", "Margaret", "Mark", "Sandra",
    "Donald", "Ashley", "Steven", "Kimberly", "Paul", "Emily", "Andrew", "Donna", "Joshua", "Michelle",
    "Kenneth", "Carol", "Kevin", "Amanda", "Brian", "Dorothy", "George", "Melissa", "Timothy", "Deborah",
    "Ronald", "Stephanie", "Edward", "Rebecca", "Jason", "Sharon", "Jeffrey", "Laura", "Ryan", "Cynthia",
    "Jacob", "Kathleen", "Gary", "Amy", "Nicholas", "Angela", "Eric", "Shirley", "Jonathan", "Anna",
    "Stephen", "Brenda", "Larry", "Pamela", "Justin", "Emma", "Scott", "Nicole", "Brandon", "Helen",
    "Benjamin", "Samantha", "Samuel", "Katherine", "Gregory", "Christine", "Alexander", "Debra", "Frank", "Rachel",
    "Patrick", "Carolyn", "Raymond", "Janet", "Jack", "Catherine", "Dennis", "Maria", "Jerry", "Heather",
    "Tyler", "Diane", "Aaron", "Ruth", "Jose", "Julie", "Adam", "Olivia", "Nathan", "Joyce",
    "Henry", "Virginia", "Douglas", "Victoria", "Zachary", "Kelly", "Peter", "Lauren", "Kyle", "Christina",
    "Ethan", "Joan", "Walter", "Evelyn", "Noah", "Judith", "Jeremy", "Megan", "Christian", "Andrea",
    "Keith", "Cheryl", "Roger", "Hannah", "Terry", "Jacqueline", "Gerald", "Martha", "Harold", "Gloria",
    "Sean", "Teresa", "Austin", "Ann", "Carl", "Sara", "Arthur", "Madison", "Lawrence", "Frances",
    "Dylan", "Kathryn", "Jesse", "Janice", "Jordan", "Jean", "Bryan", "Abigail", "Billy", "Alice",
    "Joe", "Julia", "Bruce", "Judy", "Gabriel", "Sophia", "Logan", "Grace", "Albert", "Denise",
    "Willie", "Amber", "Alan", "Doris", "Juan", "Marilyn", "Wayne", "Danielle", "Elijah", "Beverly",
    "Randy", "Isabella", "Roy", "Theresa", "Vincent", "Diana", "Ralph", "Natalie", "Eugene", "Brittany",
    "Russell", "Charlotte", "Bobby", "Marie", "Mason", "Kayla", "Philip", "Alexis", "Louis", "Lori",
};

// Some entries, such as "James", "Scott" and "Kelly", are in the first-name list too, so a full
// name can repeat itself, as in "James James". "McDonald" has a capital inside, which is why the
// makers of user names, mail addresses and domains reduce surnames before use. All entries are
// plain ASCII letters.
constexpr std::array<std::string_view, 198> kLastNameTable = {
    "Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia", "Miller", "Davis", "Rodriguez", "Martinez",
    "Hernandez", "Lopez", "Gonzalez", "Wilson", "Anderson", "Thomas", "Taylor", "Moore", "Jackson", "Martin",
    "Lee", "Perez", "Thompson", "White", "Harris", "Sanchez", "Clark", "Ramirez", "Lewis", "Robinson",
    "Walker", "Young", "Allen", "King", "Wright", "Scott", "Torres", "Nguyen", "Hill", "Flores",
    "Green", "Adams", "Nelson", "Baker", "Hall", "Rivera", "Campbell", "Mitchell", "Carter", "Roberts",
    "Gomez", "Phillips", "Evans", "Turner", "Diaz", "Parker", "Cruz", "Edwards", "Collins", "Reyes",
    "Stewart", "Morris", "Morales", "Murphy", "Cook", "Rogers", "Gutierrez", "Ortiz", "Morgan", "Cooper",
    "Peterson", "Bailey", "Reed", "Kelly", "Howard", "Ramos", "Kim", "Cox", "Ward", "Richardson",
    "Watson", "Brooks", "Chavez", "Wood", "James", "Bennett", "Gray", "Mendoza", "Ruiz", "Hughes",
    "Price", "Alvarez", "Castillo", "Sanders", "Patel", "Myers", "Long", "Ross", "Foster", "Jimenez",
    "Powell", "Jenkins", "Perry", "Russell", "Sullivan", "Bell", "Coleman", "Butler", "Henderson", "Barnes",
    "Gonzales", "Fisher", "Vasquez", "Simmons", "Romero", "Jordan", "Patterson", "Alexander", "Hamilton", "Graham",
    "Reynolds", "Griffin", "Wallace", "Moreno", "West", "Cole", "Hayes", "Bryant", "Herrera", "Gibson",
    "Ellis", "Tran", "Medina", "Aguilar", "Stevens", "Murray", "Ford", "Castro", "Marshall", "Owens",
    "Harrison", "Fernandez", "McDonald", "Woods", "Washington", "Kennedy", "Wells", "Vargas", "Henry", "Chen",
    "Freeman", "Webb", "Tucker", "Guzman", "Burns", "Crawford", "Olson", "Simpson", "Porter", "Hunter",
    "Gordon", "Mendez", "Silva", "Shaw", "Snyder", "Mason", "Dixon", "Munoz", "Hunt", "Hicks",
    "Holmes", "Palmer", "Wagner", "Black", "Robertson", "Boyd", "Rose", "Stone", "Salazar", "Fox",
    "Warren", "Mills", "Meyer", "Rice", "Schmidt", "Garza", "Daniels", "Ferguson", "Nichols", "Stephens",
    "Soto", "Weaver", "Ryan", "Gardner", "Payne", "Grant", "Dunn", "Kelley",
};

// The two empty entries are intended: they stand for a title without a level, and job_title() then
// leaves out the space as well. With nine entries, two of the nine positions give such a title.
// Code that reads this list must expect an empty string.
constexpr std::array<std::string_view, 9> kJobLevelTable = {
    "", "", "Junior", "Senior", "Lead", "Principal", "Associate", "Chief", "Staff",
};

// The area is always present in a title, so unlike the levels this list must hold no empty entry:
// job_title() adds the space after it without a test.
constexpr std::array<std::string_view, 15> kJobAreaTable = {
    "Software", "Data", "Product", "Marketing", "Sales", "Finance", "Operations", "Security", "Research", "Support",
    "Design", "Infrastructure", "Quality", "Legal", "People",
};

// Ends the title. Levels, areas and roles are picked independently, so unusual mixes such as
// "Junior Legal Director" can occur.
constexpr std::array<std::string_view, 12> kJobRoleTable = {
    "Engineer", "Analyst", "Manager", "Designer", "Specialist", "Consultant", "Architect", "Director", "Coordinator", "Administrator",
    "Scientist", "Officer",
};

// Combined freely with the suffixes below: 60 words and 13 suffixes make 780 street names. The
// entries carry no suffix of their own, or a text like "Oak Street Lane" would result.
constexpr std::array<std::string_view, 60> kStreetWordTable = {
    "Main", "Oak", "Pine", "Maple", "Cedar", "Elm", "Washington", "Lake", "Hill", "Park",
    "Walnut", "Spring", "North", "Ridge", "Lincoln", "Church", "Willow", "Mill", "Sunset", "Jackson",
    "Cherry", "Highland", "Johnson", "Railroad", "Jefferson", "Center", "Franklin", "River", "Chestnut", "Meadow",
    "Forest", "Madison", "Adams", "Lakeview", "Valley", "Dogwood", "Hickory", "Birch", "Sycamore", "Magnolia",
    "Laurel", "Prospect", "Union", "Market", "Broad", "Front", "Water", "School", "College", "Green",
    "Bridge", "Harbor", "Mountain", "Orchard", "Aspen", "Spruce", "Poplar", "Cypress", "Hawthorn", "Beacon",
};

// Written out in full and without a leading space, which street_name() adds itself.
constexpr std::array<std::string_view, 13> kStreetSuffixTable = {
    "Street", "Avenue", "Road", "Lane", "Drive", "Court", "Place", "Boulevard", "Way", "Circle",
    "Terrace", "Parkway", "Trail",
};

// Each entry ties a city to its state code, so address() can take both from a single pick. The
// same name may occur twice with different codes: "Portland" is listed for OR and for ME. The
// outer double braces are needed: one pair is for std::array, the other for the array inside it,
// and with braced entries the inner pair cannot be left out.
constexpr std::array<FakePlace, 108> kCityTable = {{
    {"New York", "NY"}, {"Los Angeles", "CA"}, {"Chicago", "IL"}, {"Houston", "TX"},
    {"Phoenix", "AZ"}, {"Philadelphia", "PA"}, {"San Antonio", "TX"}, {"San Diego", "CA"},
    {"Dallas", "TX"}, {"San Jose", "CA"}, {"Austin", "TX"}, {"Jacksonville", "FL"},
    {"Fort Worth", "TX"}, {"Columbus", "OH"}, {"Charlotte", "NC"}, {"Indianapolis", "IN"},
    {"San Francisco", "CA"}, {"Seattle", "WA"}, {"Denver", "CO"}, {"Oklahoma City", "OK"},
    {"Nashville", "TN"}, {"Washington", "DC"}, {"El Paso", "TX"}, {"Las Vegas", "NV"},
    {"Boston", "MA"}, {"Detroit", "MI"}, {"Portland", "OR"}, {"Louisville", "KY"},
    {"Memphis", "TN"}, {"Baltimore", "MD"}, {"Milwaukee", "WI"}, {"Albuquerque", "NM"},
    {"Tucson", "AZ"}, {"Fresno", "CA"}, {"Sacramento", "CA"}, {"Mesa", "AZ"},
    {"Atlanta", "GA"}, {"Kansas City", "MO"}, {"Colorado Springs", "CO"}, {"Omaha", "NE"},
    {"Raleigh", "NC"}, {"Miami", "FL"}, {"Virginia Beach", "VA"}, {"Long Beach", "CA"},
    {"Oakland", "CA"}, {"Minneapolis", "MN"}, {"Tulsa", "OK"}, {"Bakersfield", "CA"},
    {"Tampa", "FL"}, {"Arlington", "TX"}, {"Wichita", "KS"}, {"Aurora", "CO"},
    {"New Orleans", "LA"}, {"Cleveland", "OH"}, {"Honolulu", "HI"}, {"Anaheim", "CA"},
    {"Henderson", "NV"}, {"Orlando", "FL"}, {"Lexington", "KY"}, {"Stockton", "CA"},
    {"Riverside", "CA"}, {"Irvine", "CA"}, {"Cincinnati", "OH"}, {"Santa Ana", "CA"},
    {"Newark", "NJ"}, {"Saint Paul", "MN"}, {"Pittsburgh", "PA"}, {"Greensboro", "NC"},
    {"Lincoln", "NE"}, {"Durham", "NC"}, {"Plano", "TX"}, {"Anchorage", "AK"},
    {"Jersey City", "NJ"}, {"St. Louis", "MO"}, {"Chandler", "AZ"}, {"North Las Vegas", "NV"},
    {"Chula Vista", "CA"}, {"Buffalo", "NY"}, {"Gilbert", "AZ"}, {"Madison", "WI"},
    {"Reno", "NV"}, {"Toledo", "OH"}, {"Fort Wayne", "IN"}, {"Lubbock", "TX"},
    {"St. Petersburg", "FL"}, {"Laredo", "TX"}, {"Irving", "TX"}, {"Chesapeake", "VA"},
    {"Glendale", "AZ"}, {"Winston-Salem", "NC"}, {"Port St. Lucie", "FL"}, {"Scottsdale", "AZ"},
    {"Garland", "TX"}, {"Boise", "ID"}, {"Norfolk", "VA"}, {"Spokane", "WA"},
    {"Richmond", "VA"}, {"Fremont", "CA"}, {"Huntsville", "AL"}, {"Frisco", "TX"},
    {"Salt Lake City", "UT"}, {"Des Moines", "IA"}, {"Little Rock", "AR"}, {"Providence", "RI"},
    {"Burlington", "VT"}, {"Portland", "ME"}, {"Charleston", "SC"}, {"Savannah", "GA"},
}};

// The fifty states, with the full name in the field where the city list has the city. state()
// reads the name and state_abbr() the code. The city list is not limited to these codes:
// "Washington" there has "DC", which does not occur here. Nor does each state have a city there;
// Wyoming has none.
constexpr std::array<FakePlace, 50> kStateTable = {{
    {"Alabama", "AL"}, {"Alaska", "AK"}, {"Arizona", "AZ"}, {"Arkansas", "AR"},
    {"California", "CA"}, {"Colorado", "CO"}, {"Connecticut", "CT"}, {"Delaware", "DE"},
    {"Florida", "FL"}, {"Georgia", "GA"}, {"Hawaii", "HI"}, {"Idaho", "ID"},
    {"Illinois", "IL"}, {"Indiana", "IN"}, {"Iowa", "IA"}, {"Kansas", "KS"},
    {"Kentucky", "KY"}, {"Louisiana", "LA"}, {"Maine", "ME"}, {"Maryland", "MD"},
    {"Massachusetts", "MA"}, {"Michigan", "MI"}, {"Minnesota", "MN"}, {"Mississippi", "MS"},
    {"Missouri", "MO"}, {"Montana", "MT"}, {"Nebraska", "NE"}, {"Nevada", "NV"},
    {"New Hampshire", "NH"}, {"New Jersey", "NJ"}, {"New Mexico", "NM"}, {"New York", "NY"},
    {"North Carolina", "NC"}, {"North Dakota", "ND"}, {"Ohio", "OH"}, {"Oklahoma", "OK"},
    {"Oregon", "OR"}, {"Pennsylvania", "PA"}, {"Rhode Island", "RI"}, {"South Carolina", "SC"},
    {"South Dakota", "SD"}, {"Tennessee", "TN"}, {"Texas", "TX"}, {"Utah", "UT"},
    {"Vermont", "VT"}, {"Virginia", "VA"}, {"Washington", "WA"}, {"West Virginia", "WV"},
    {"Wisconsin", "WI"}, {"Wyoming", "WY"},
}};

// Full names, some with spaces, such as "United Arab Emirates". They reach the script unchanged
// through pick_word, and address() does not use them: its places come from the city list alone.
constexpr std::array<std::string_view, 60> kCountryTable = {
    "United States", "Canada", "Mexico", "Brazil", "Argentina", "Chile", "Colombia", "Peru", "United Kingdom", "Ireland",
    "France", "Germany", "Spain", "Portugal", "Italy", "Netherlands", "Belgium", "Switzerland", "Austria", "Denmark",
    "Norway", "Sweden", "Finland", "Iceland", "Poland", "Czechia", "Hungary", "Greece", "Turkey", "Egypt",
    "Morocco", "Nigeria", "Kenya", "South Africa", "Ghana", "Ethiopia", "India", "Pakistan", "Bangladesh", "China",
    "Japan", "South Korea", "Vietnam", "Thailand", "Malaysia", "Singapore", "Indonesia", "Philippines", "Australia", "New Zealand",
    "Israel", "Saudi Arabia", "United Arab Emirates", "Jordan", "Estonia", "Latvia", "Lithuania", "Slovenia", "Croatia", "Romania",
};

// Shared by word(), sentence(), company() and domain_name(), so a new entry has to suit all four.
// Keep to lower-case ASCII letters without spaces: domain_name() appends a word as it is, and a
// space or a sign would end up inside the domain. Where a capital is wanted, sentence() and
// company() add it themselves through append_capitalized().
constexpr std::array<std::string_view, 123> kWordTable = {
    "amber", "anchor", "apple", "arrow", "atlas", "autumn", "bamboo", "beacon", "birch", "blue",
    "bold", "bright", "bronze", "canyon", "cedar", "cloud", "coast", "comet", "copper", "coral",
    "crane", "crystal", "dawn", "delta", "desert", "eagle", "echo", "ember", "falcon", "field",
    "flint", "forest", "fox", "frost", "garden", "glacier", "golden", "granite", "green", "harbor",
    "hawk", "hazel", "horizon", "iron", "island", "ivory", "jade", "juniper", "lake", "lantern",
    "laurel", "lemon", "light", "lime", "linen", "lotus", "maple", "marble", "meadow", "mesa",
    "meteor", "mint", "moon", "moss", "mountain", "north", "oak", "ocean", "olive", "onyx",
    "orbit", "orchid", "otter", "pearl", "pepper", "pine", "pioneer", "planet", "polar", "prairie",
    "quartz", "quiet", "rain", "raven", "red", "ridge", "river", "rock", "rose", "ruby",
    "sage", "salt", "sand", "shadow", "silver", "sky", "slate", "snow", "solar", "spark",
    "spring", "spruce", "star", "stone", "storm", "summit", "sun", "swift", "thunder", "tide",
    "timber", "trail", "valley", "velvet", "violet", "wave", "west", "willow", "wind", "winter",
    "wolf", "yellow", "zephyr",
};

// Used by two of the three company shapes; the "Smith & Jones" shape takes none. The entries have
// no closing dot and no leading space, as company() puts the space in.
constexpr std::array<std::string_view, 12> kCompanySuffixTable = {
    "Inc", "LLC", "Group", "Ltd", "Corp", "Partners", "Holdings", "Labs", "Systems", "Industries",
    "Solutions", "Co",
};

// Without the leading dot, because domain_name() writes it before the pick; an entry such as
// ".com" would give two dots in a row.
constexpr std::array<std::string_view, 6> kTopLevelDomainTable = {
    "com", "net", "org", "io", "biz", "info",
};

// Complete domains, dot included but without the "@", which append_mail_tail() writes. All three
// names are reserved for examples by the Internet standards, so a generated address does not
// belong to a real mailbox. Adding an ordinary domain here would lose that property.
constexpr std::array<std::string_view, 3> kMailDomainTable = {
    "example.com", "example.org", "example.net",
};

// Kept apart from the general word list, so word() and sentence() never return these. The entries
// are lower case and without punctuation; capitals, commas and full stops have to come from the
// code that builds the text.
constexpr std::array<std::string_view, 117> kLoremWordTable = {
    "lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do",
    "eiusmod", "tempor", "incididunt", "ut", "labore", "et", "dolore", "magna", "aliqua", "enim",
    "ad", "minim", "veniam", "quis", "nostrud", "exercitation", "ullamco", "laboris", "nisi", "aliquip",
    "ex", "ea", "commodo", "consequat", "duis", "aute", "irure", "in", "reprehenderit", "voluptate",
    "velit", "esse", "cillum", "eu", "fugiat", "nulla", "pariatur", "excepteur", "sint", "occaecat",
    "cupidatat", "non", "proident", "sunt", "culpa", "qui", "officia", "deserunt", "mollit", "anim",
    "id", "est", "laborum", "integer", "vitae", "justo", "eget", "magnis", "dis", "parturient",
    "montes", "nascetur", "ridiculus", "mus", "mauris", "pharetra", "massa", "tincidunt", "nunc", "pulvinar",
    "sapien", "rhoncus", "urna", "neque", "viverra", "aliquet", "porttitor", "lacus", "luctus", "accumsan",
    "tortor", "posuere", "ac", "turpis", "egestas", "maecenas", "ultricies", "mi", "quam", "pellentesque",
    "nec", "nam", "libero", "volutpat", "blandit", "cursus", "risus", "feugiat", "pretium", "nibh",
    "ornare", "suspendisse", "sagittis", "vel", "facilisis", "gravida", "fermentum",
};

}  // namespace

// pick_word takes the address of an accessor such as this one as a template argument, so the
// signature, no parameters and a WordTable result, has to stay as it is. The array converts to the
// table type on return, which carries its size along: no caller has to repeat the 200.
WordTable first_name_table() { return kFirstNameTable; }
WordTable last_name_table() { return kLastNameTable; }
// The one list here with empty entries, so its picks need a test before a separator is added, as
// in job_title().
WordTable job_level_table() { return kJobLevelTable; }
WordTable job_area_table() { return kJobAreaTable; }
WordTable job_role_table() { return kJobRoleTable; }
WordTable street_word_table() { return kStreetWordTable; }
WordTable street_suffix_table() { return kStreetSuffixTable; }
// City and state use PlaceTable because an entry has two fields. They therefore do not fit
// pick_word, and city(), state() and state_abbr() are makers of their own that choose the field to
// print.
PlaceTable city_table() { return kCityTable; }
PlaceTable state_table() { return kStateTable; }
WordTable country_table() { return kCountryTable; }
// Passed to pick_word for the script method word() and also read directly by the makers that build
// longer texts.
WordTable word_table() { return kWordTable; }
WordTable company_suffix_table() { return kCompanySuffixTable; }
WordTable top_level_domain_table() { return kTopLevelDomainTable; }
WordTable mail_domain_table() { return kMailDomainTable; }
WordTable lorem_word_table() { return kLoremWordTable; }

}  // namespace knotwarden::script::fake
