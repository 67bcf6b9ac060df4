"""A second, independent implementation of the Fake generator in plain
Python, used by test_fake.py to check the golden table of seeded calls: the
table's expected values must follow from this reading of the algorithm, and
the module must give the same values. Only integer arithmetic and Python
floats (which never fuse a multiply with an add) are used."""

import uuid

M64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & M64
    return h


def capitalize_first(text):
    if text and "a" <= text[0] <= "z":
        return text[0].upper() + text[1:]
    return text


def keep_alnum_lowercase(text):
    return "".join(c.lower() for c in text if c.isascii() and c.isalnum())


# Unicode white space as the module splits names at it.
WHITE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200B)}


def clean_words(text):
    words, cur = [], []
    for c in text + " ":
        if c in WHITE:
            w = keep_alnum_lowercase("".join(cur))
            if w:
                words.append(w)
            cur = []
        else:
            cur.append(c)
    return words


FIRST_NAMES = [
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
]
LAST_NAMES = [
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
]
JOB_LEVELS = [
    "", "", "Junior", "Senior", "Lead", "Principal", "Associate", "Chief", "Staff",
]
JOB_AREAS = [
    "Software", "Data", "Product", "Marketing", "Sales", "Finance", "Operations", "Security", "Research", "Support",
    "Design", "Infrastructure", "Quality", "Legal", "People",
]
JOB_ROLES = [
    "Engineer", "Analyst", "Manager", "Designer", "Specialist", "Consultant", "Architect", "Director", "Coordinator", "Administrator",
    "Scientist", "Officer",
]
STREET_WORDS = [
    "Main", "Oak", "Pine", "Maple", "Cedar", "Elm", "Washington", "Lake", "Hill", "Park",
    "Walnut", "Spring", "North", "Ridge", "Lincoln", "Church", "Willow", "Mill", "Sunset", "Jackson",
    "Cherry", "Highland", "Johnson", "Railroad", "Jefferson", "Center", "Franklin", "River", "Chestnut", "Meadow",
    "Forest", "Madison", "Adams", "Lakeview", "Valley", "Dogwood", "Hickory", "Birch", "Sycamore", "Magnolia",
    "Laurel", "Prospect", "Union", "Market", "Broad", "Front", "Water", "School", "College", "Green",
    "Bridge", "Harbor", "Mountain", "Orchard", "Aspen", "Spruce", "Poplar", "Cypress", "Hawthorn", "Beacon",
]
STREET_SUFFIXES = [
    "Street", "Avenue", "Road", "Lane", "Drive", "Court", "Place", "Boulevard", "Way", "Circle",
    "Terrace", "Parkway", "Trail",
]
CITIES = [
    ("New York", "NY"), ("Los Angeles", "CA"), ("Chicago", "IL"), ("Houston", "TX"), ("Phoenix", "AZ"), ("Philadelphia", "PA"),
    ("San Antonio", "TX"), ("San Diego", "CA"), ("Dallas", "TX"), ("San Jose", "CA"), ("Austin", "TX"), ("Jacksonville", "FL"),
    ("Fort Worth", "TX"), ("Columbus", "OH"), ("Charlotte", "NC"), ("Indianapolis", "IN"), ("San Francisco", "CA"), ("Seattle", "WA"),
    ("Denver", "CO"), ("Oklahoma City", "OK"), ("Nashville", "TN"), ("Washington", "DC"), ("El Paso", "TX"), ("Las Vegas", "NV"),
    ("Boston", "MA"), ("Detroit", "MI"), ("Portland", "OR"), ("Louisville", "KY"), ("Memphis", "TN"), ("Baltimore", "MD"),
    ("Milwaukee", "WI"), ("Albuquerque", "NM"), ("Tucson", "AZ"), ("Fresno", "CA"), ("Sacramento", "CA"), ("Mesa", "AZ"),
    ("Atlanta", "GA"), ("Kansas City", "MO"), ("Colorado Springs", "CO"), ("Omaha", "NE"), ("Raleigh", "NC"), ("Miami", "FL"),
    ("Virginia Beach", "VA"), ("Long Beach", "CA"), ("Oakland", "CA"), ("Minneapolis", "MN"), ("Tulsa", "OK"), ("Bakersfield", "CA"),
    ("Tampa", "FL"), ("Arlington", "TX"), ("Wichita", "KS"), ("Aurora", "CO"), ("New Orleans", "LA"), ("Cleveland", "OH"),
    ("Honolulu", "HI"), ("Anaheim", "CA"), ("Henderson", "NV"), ("Orlando", "FL"), ("Lexington", "KY"), ("Stockton", "CA"),
    ("Riverside", "CA"), ("Irvine", "CA"), ("Cincinnati", "OH"), ("Santa Ana", "CA"), ("Newark", "NJ"), ("Saint Paul", "MN"),
    ("Pittsburgh", "PA"), ("Greensboro", "NC"), ("Lincoln", "NE"), ("Durham", "NC"), ("Plano", "TX"), ("Anchorage", "AK"),
    ("Jersey City", "NJ"), ("St. Louis", "MO"), ("Chandler", "AZ"), ("North Las Vegas", "NV"), ("Chula Vista", "CA"), ("Buffalo", "NY"),
    ("Gilbert", "AZ"), ("Madison", "WI"), ("Reno", "NV"), ("Toledo", "OH"), ("Fort Wayne", "IN"), ("Lubbock", "TX"),
    ("St. Petersburg", "FL"), ("Laredo", "TX"), ("Irving", "TX"), ("Chesapeake", "VA"), ("Glendale", "AZ"), ("Winston-Salem", "NC"),
    ("Port St. Lucie", "FL"), ("Scottsdale", "AZ"), ("Garland", "TX"), ("Boise", "ID"), ("Norfolk", "VA"), ("Spokane", "WA"),
    ("Richmond", "VA"), ("Fremont", "CA"), ("Huntsville", "AL"), ("Frisco", "TX"), ("Salt Lake City", "UT"), ("Des Moines", "IA"),
    ("Little Rock", "AR"), ("Providence", "RI"), ("Burlington", "VT"), ("Portland", "ME"), ("Charleston", "SC"), ("Savannah", "GA"),
]
STATES = [
    ("Alabama", "AL"), ("Alaska", "AK"), ("Arizona", "AZ"), ("Arkansas", "AR"), ("California", "CA"), ("Colorado", "CO"),
    ("Connecticut", "CT"), ("Delaware", "DE"), ("Florida", "FL"), ("Georgia", "GA"), ("Hawaii", "HI"), ("Idaho", "ID"),
    ("Illinois", "IL"), ("Indiana", "IN"), ("Iowa", "IA"), ("Kansas", "KS"), ("Kentucky", "KY"), ("Louisiana", "LA"),
    ("Maine", "ME"), ("Maryland", "MD"), ("Massachusetts", "MA"), ("Michigan", "MI"), ("Minnesota", "MN"), ("Mississippi", "MS"),
    ("Missouri", "MO"), ("Montana", "MT"), ("Nebraska", "NE"), ("Nevada", "NV"), ("New Hampshire", "NH"), ("New Jersey", "NJ"),
    ("New Mexico", "NM"), ("New York", "NY"), ("North Carolina", "NC"), ("North Dakota", "ND"), ("Ohio", "OH"), ("Oklahoma", "OK"),
    ("Oregon", "OR"), ("Pennsylvania", "PA"), ("Rhode Island", "RI"), ("South Carolina", "SC"), ("South Dakota", "SD"), ("Tennessee", "TN"),
    ("Texas", "TX"), ("Utah", "UT"), ("Vermont", "VT"), ("Virginia", "VA"), ("Washington", "WA"), ("West Virginia", "WV"),
    ("Wisconsin", "WI"), ("Wyoming", "WY"),
]
COUNTRIES = [
    "United States", "Canada", "Mexico", "Brazil", "Argentina", "Chile", "Colombia", "Peru", "United Kingdom", "Ireland",
    "France", "Germany", "Spain", "Portugal", "Italy", "Netherlands", "Belgium", "Switzerland", "Austria", "Denmark",
    "Norway", "Sweden", "Finland", "Iceland", "Poland", "Czechia", "Hungary", "Greece", "Turkey", "Egypt",
    "Morocco", "Nigeria", "Kenya", "South Africa", "Ghana", "Ethiopia", "India", "Pakistan", "Bangladesh", "China",
    "Japan", "South Korea", "Vietnam", "Thailand", "Malaysia", "Singapore", "Indonesia", "Philippines", "Australia", "New Zealand",
    "Israel", "Saudi Arabia", "United Arab Emirates", "Jordan", "Estonia", "Latvia", "Lithuania", "Slovenia", "Croatia", "Romania",
]
WORDS = [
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
]
COMPANY_SUFFIXES = [
    "Inc", "LLC", "Group", "Ltd", "Corp", "Partners", "Holdings", "Labs", "Systems", "Industries",
    "Solutions", "Co",
]
TOP_LEVEL_DOMAINS = [
    "com", "net", "org", "io", "biz", "info",
]
MAIL_DOMAINS = [
    "example.com", "example.org", "example.net",
]
LOREM_WORDS = [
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
]
LOREM_OPENING = "Lorem ipsum dolor sit amet, consectetur adipiscing elit."


def i64(u):
    return u - (1 << 64) if u >> 63 else u


class RefFake:
    def __init__(self, seed, stream=None):
        self._seed = seed
        self.stream = (seed & M64) if stream is None else stream
        self.counter = self.stream

    # ---- draws ----
    def next_u64(self):
        self.counter = (self.counter + GOLDEN) & M64
        return mix64(self.counter)

    def below(self, n):
        t = ((1 << 64) - n) % n
        while True:
            p = self.next_u64() * n
            if (p & M64) >= t:
                return p >> 64

    def between(self, lo, hi):
        span = hi - lo + 1
        if span == 1 << 64:
            return i64(self.next_u64())
        return lo + self.below(span)

    def unit(self):
        return (self.next_u64() >> 11) * 2.0 ** -53

    def pick_from(self, table):
        return table[self.below(len(table))]

    # ---- the script methods ----
    def seed(self):
        return self._seed

    def to_string(self):
        return f"Fake(seed: {self._seed})"

    def fork(self, label):
        k = mix64(self.stream ^ mix64(fnv1a(label.encode("utf-8"))))
        return RefFake(self._seed, k)

    def int(self, lo, hi):
        return self.between(lo, hi)

    def float(self, *bounds):
        x = self.unit()
        if not bounds:
            return x
        lo, hi = (float(b) for b in bounds)
        d = hi - lo
        if d == float("inf"):
            r = ((hi * 0.5 - lo * 0.5) * x + lo * 0.5) * 2.0
        else:
            r = d * x + lo
        return lo if lo < hi and r >= hi else r

    def chance(self, p):
        return p > self.unit()

    def pick(self, items):
        return items[self.below(len(items))]

    def shuffle(self, items):
        items = list(items)
        i = len(items)
        while i > 1:
            j = self.below(i)
            i -= 1
            items[i], items[j] = items[j], items[i]
        return items

    def sample(self, items, count):
        items = list(items)
        for i in range(count):
            j = i + self.below(len(items) - i)
            items[i], items[j] = items[j], items[i]
        return items[:count]

    def uuid(self):
        z1, z2 = self.next_u64(), self.next_u64()
        z1 = (z1 & ~0xF000) | 0x4000
        z2 = (z2 & ~(3 << 62)) | (2 << 62)
        return uuid.UUID(int=(z1 << 64) | z2)

    def first_name(self):
        return self.pick_from(FIRST_NAMES)

    def last_name(self):
        return self.pick_from(LAST_NAMES)

    def full_name(self):
        first = self.pick_from(FIRST_NAMES)
        return first + " " + self.pick_from(LAST_NAMES)

    def username(self):
        first = keep_alnum_lowercase(self.pick_from(FIRST_NAMES))
        last = keep_alnum_lowercase(self.pick_from(LAST_NAMES))
        return f"{first}{last[:1]}{1 + self.below(999)}"

    def email(self, *name):
        if name:
            local = ".".join(clean_words(name[0])) or "user"
        else:
            first = keep_alnum_lowercase(self.pick_from(FIRST_NAMES))
            local = first + "." + keep_alnum_lowercase(self.pick_from(LAST_NAMES))
        n = 1 + self.below(99)
        return f"{local}{n}@{self.pick_from(MAIL_DOMAINS)}"

    def phone(self):
        area = 201 + self.below(789)
        return f"+1-{area}-555-01{self.below(100):02d}"

    def job_title(self):
        level = self.pick_from(JOB_LEVELS)
        area = self.pick_from(JOB_AREAS)
        role = self.pick_from(JOB_ROLES)
        return " ".join(w for w in (level, area, role) if w)

    def street_name(self):
        word = self.pick_from(STREET_WORDS)
        return word + " " + self.pick_from(STREET_SUFFIXES)

    def street_address(self):
        n = 1 + self.below(9999)
        return f"{n} {self.street_name()}"

    def city(self):
        return self.pick_from(CITIES)[0]

    def state(self):
        return self.pick_from(STATES)[0]

    def state_abbr(self):
        return self.pick_from(STATES)[1]

    def zip_code(self):
        return f"{1001 + self.below(98950):05d}"

    def country(self):
        return self.pick_from(COUNTRIES)

    def address(self):
        n = 1 + self.below(9999)
        street = self.street_name()
        city, code = self.pick_from(CITIES)
        return f"{n} {street}, {city}, {code} {1001 + self.below(98950):05d}"

    def company(self):
        form = self.below(3)
        if form == 0:
            last = self.pick_from(LAST_NAMES)
            return last + " " + self.pick_from(COMPANY_SUFFIXES)
        if form == 1:
            a = self.pick_from(LAST_NAMES)
            return a + " & " + self.pick_from(LAST_NAMES)
        a = capitalize_first(self.pick_from(WORDS))
        b = capitalize_first(self.pick_from(WORDS))
        return f"{a} {b} {self.pick_from(COMPANY_SUFFIXES)}"

    def domain_name(self):
        last = keep_alnum_lowercase(self.pick_from(LAST_NAMES))
        word = self.pick_from(WORDS)
        return f"{last}{word}.{self.pick_from(TOP_LEVEL_DOMAINS)}"

    def word(self):
        return self.pick_from(WORDS)

    def sentence(self):
        n = 4 + self.below(9)
        words = [self.pick_from(WORDS) for _ in range(n)]
        words[0] = capitalize_first(words[0])
        return " ".join(words) + "."

    def lorem_sentence(self):
        n = 6 + self.below(9)
        comma = 2 + self.below(n - 3) if self.below(3) == 0 else -1
        out = ""
        for i in range(n):
            w = self.pick_from(LOREM_WORDS)
            out += capitalize_first(w) if i == 0 else " " + w
            if i == comma:
                out += ","
        return out + "."

    def lorem_paragraph(self):
        k = 3 + self.below(5)
        return " ".join(self.lorem_sentence() for _ in range(k))

    def lorem(self, lo, hi):
        d = self.between(lo, hi)
        text = LOREM_OPENING
        while len(text) < d:
            text += "\n\n" + self.lorem_paragraph()
        return text[: d - 1] + "." if d > 0 else ""

    # camelCase spellings
    firstName, lastName, fullName, jobTitle = first_name, last_name, full_name, job_title
    streetName, streetAddress, stateAbbr, zipCode = street_name, street_address, state_abbr, zip_code
    domainName, loremSentence, loremParagraph = domain_name, lorem_sentence, lorem_paragraph
